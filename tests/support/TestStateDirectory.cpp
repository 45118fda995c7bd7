// Built into every test program: its state directory (where the wear
// ledgers go) is a temporary one of its own from the start, so no test
// writes the system's, and no test finds what another left.
#include "platform/Profile.h"
#include "support/TempDir.h"

namespace
{
struct TestStateDirectory {
    TempDir dir;
    TestStateDirectory() { SetStateDirectory(dir.Path()); }
};
const TestStateDirectory testStateDirectory;
} // namespace
