// The programs' entry: the benchmarks, then their readable tables; exit code
// 1 when a promise was broken.
#include "ServerRig.h"

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintTables();
    return AnyBroken() ? 1 : 0;
}
