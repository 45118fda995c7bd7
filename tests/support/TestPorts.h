#pragma once
#include <stdexcept>

// The UDP and TCP ports of the tests and benchmarks, in one table. Every test case
// runs as a CTest test of its own, in parallel with the others, and talks on
// a port of its own: a file or area takes its ports from its range here, as
// TestPorts::Device.At(3), and from nowhere else.

struct PortRange {
    int first;
    int last;

    // The port `index` places into the range; outside it, a constant does
    // not compile and anything else throws.
    constexpr int At(int index) const
    {
        if (index < 0 || index > last - first)
            throw std::out_of_range("port index outside its range");
        return first + index;
    }
};

namespace TestPorts
{

inline constexpr PortRange Socket{31000, 31049};           // tests/link/SocketTests.cpp
inline constexpr PortRange Link{31050, 31099};             // tests/link/LinkTests.cpp
inline constexpr PortRange ReplyMatching{31100, 31199};    // tests/link/ReplyMatchingTests.cpp
inline constexpr PortRange Device{31200, 31219};           // tests/device/DeviceSimulatorTest.cpp
inline constexpr PortRange DeviceEngine{31220, 31239};     // tests/device/EngineAgainstDeviceTest.cpp
inline constexpr PortRange DeviceProgram{31300, 31399};    // tests/device/DeviceProgramTest.cpp
inline constexpr PortRange DeviceGroup{31260, 31279};      // tests/device/DeviceGroupTest.cpp
inline constexpr PortRange FlashWire{31400, 31449};        // tests/flash/FlashWireTests.cpp
inline constexpr PortRange FlashDevice{31450, 31499};      // tests/flash/FlashDeviceTests.cpp
inline constexpr PortRange FlashSession{31500, 31519};     // tests/flash/DeviceSessionTests.cpp
inline constexpr PortRange Flows{31600, 31799};            // tests/flows/: every file
inline constexpr PortRange AppStartup{31800, 31849};       // tests/app/StartupTests.cpp
inline constexpr PortRange AppEditor{31850, 31899};        // tests/app/EditorTests.cpp
inline constexpr PortRange AppAddress{31900, 31919};       // tests/app/AddressDialogTests.cpp
inline constexpr PortRange AppAbout{31940, 31949};         // tests/app/AboutTests.cpp
inline constexpr PortRange CliCommands{32000, 32099};      // tests/cli/CommandTests.cpp
inline constexpr PortRange CliProgram{32100, 32199};       // tests/cli/ProgramTests.cpp
inline constexpr PortRange BenchFlash{32200, 32209};       // bench/flash/FlashBench.cpp
inline constexpr PortRange BenchDevice{32210, 32249};      // bench/device
inline constexpr PortRange BenchFlows{32250, 32299};       // bench/flows
inline constexpr PortRange BenchLossy{32300, 32319};       // bench/flash/LossyLinkBench.cpp
inline constexpr PortRange Server{32320, 32519};           // panelmark-server and its tests
inline constexpr PortRange ServerTsl{32520, 32539};        // tests/server/TslListenerTest.cpp
inline constexpr PortRange BenchServer{32540, 32569};      // bench/server
inline constexpr PortRange WebPage{32570, 32589};          // tests/web/page_test.py (FIRST_PORT there)
inline constexpr PortRange ServerHttp{32700, 32739};       // tests/server/HttpConnectionTests.cpp, HttpRequestTests.cpp
inline constexpr PortRange ServerMemory{32590, 32649};     // tests/server/: MemoryTests.cpp, ProgramMemoryTests.cpp
inline constexpr PortRange WebPageMemory{32650, 32669};    // tests/web/memory_page_test.py (FIRST_PORT there)
inline constexpr PortRange ServerTls{32680, 32699};        // tests/server/TlsTests.cpp
inline constexpr PortRange ServerRoles{31960, 31979};      // tests/server/: RoleTests.cpp, ProgramTokenTests.cpp
inline constexpr PortRange LinkFuzz{31520, 31539};         // tests/link/LinkFuzzTest.cpp
inline constexpr PortRange ServerFuzz{31540, 31559};       // tests/server/HttpFuzzTest.cpp
inline constexpr PortRange ServerTslProgram{31240, 31259}; // tests/server/ProgramTslTests.cpp
inline constexpr PortRange Routers{31560, 31599};          // tests/routers/ (TCP)
inline constexpr PortRange ServerClients{32740, 32767};    // tests/server/: ProgramCsv, ToolThroughServer
inline constexpr PortRange ServerStoreProgram{31280, 31299};  // tests/server/ProgramStoreTests.cpp
inline constexpr PortRange SharedSocket{31980, 31999};        // tests/link/SharedSocketTests.cpp
inline constexpr PortRange BenchShared{31920, 31939};         // bench/flash/SharedSocketBench.cpp
inline constexpr PortRange CliInterrupt{31950, 31959};        // tests/cli/InterruptTests.cpp
inline constexpr PortRange ServerRouterProgram{32670, 32679}; // tests/server/ProgramRouterTests.cpp
inline constexpr PortRange ServerSwitchers{30000, 30009};     // tests/server/ProgramSwitcherTests.cpp
inline constexpr PortRange WebPageSwitchers{30960, 30979};    // tests/web/switchers_page_test.py (FIRST_PORT there)
inline constexpr PortRange ServerSwitchersMore{30010, 30019}; // tests/server/ProgramSwitcherTests.cpp: more

inline constexpr PortRange All[] = {Socket,
                                    Link,
                                    ReplyMatching,
                                    Device,
                                    DeviceEngine,
                                    DeviceProgram,
                                    FlashWire,
                                    FlashDevice,
                                    FlashSession,
                                    Flows,
                                    AppStartup,
                                    AppEditor,
                                    AppAddress,
                                    AppAbout,
                                    CliCommands,
                                    CliProgram,
                                    BenchFlash,
                                    BenchDevice,
                                    BenchFlows,
                                    BenchLossy,
                                    Server,
                                    ServerTsl,
                                    BenchServer,
                                    WebPage,
                                    ServerHttp,
                                    ServerMemory,
                                    WebPageMemory,
                                    ServerTls,
                                    ServerRoles,
                                    LinkFuzz,
                                    ServerFuzz,
                                    ServerTslProgram,
                                    Routers,
                                    DeviceGroup,
                                    ServerClients,
                                    ServerStoreProgram,
                                    SharedSocket,
                                    BenchShared,
                                    CliInterrupt,
                                    ServerRouterProgram,
                                    ServerSwitchers,
                                    WebPageSwitchers,
                                    ServerSwitchersMore};

constexpr bool Disjoint()
{
    for (const PortRange& a : All)
        for (const PortRange& b : All)
            if (&a != &b && a.first <= b.last && b.first <= a.last)
                return false;
    return true;
}
static_assert(Disjoint(), "two port ranges overlap");

// Below the kernel's ephemeral ports (32768 and up by default): a port there
// may be taken at any moment by a client socket of a test running beside.
constexpr bool BelowEphemeral()
{
    for (const PortRange& range : All)
        if (range.last >= 32768)
            return false;
    return true;
}
static_assert(BelowEphemeral(), "a port range reaches into the ephemeral ports");

} // namespace TestPorts
