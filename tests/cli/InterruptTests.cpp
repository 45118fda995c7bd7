// A write of panelmark-cli that does not reach its end, with the real
// programs over loopback: stopped by a signal at an erase, at a program,
// during its verification, or left by a device that stopped answering. Each
// says which labels the flash holds as written, erased, old or not known and
// how to finish; the command it names finishes the job, and verify names
// what differs until then.
#include "labels/image/FlashImage.h"
#include "support/ChildProcess.h"
#include "support/DeviceProgram.h"
#include "support/Has.h"
#include "support/TempDir.h"
#include "support/TestPorts.h"
#include "support/Wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{
using namespace std::chrono_literals;

constexpr int ExitInterrupted = 3;

// Occurrences of `mark` in `text` from `from` on.
size_t Count(const std::string& text, const std::string& mark, size_t from = 0)
{
    size_t n = 0;
    for (size_t at = text.find(mark, from); at != std::string::npos; at = text.find(mark, at + mark.size()))
        ++n;
    return n;
}

// The simulator's chip lines that show each phase of a write (its --verbose).
constexpr const char* BlockErase = "chip: 0x50 block erase";
constexpr const char* PageProgram = "chip: 0x88 buffer 1 to page";
constexpr const char* PageRead = "chip: 0xD2 page read";

// One device with the chip's busy times slowed where the case needs a moment
// to hit, every chip command said on its output, and the tool's files.
class InterruptedWrite : public ::testing::Test
{
  protected:
    void StartDevice(int eraseMs, int programMs)
    {
        DeviceProgramOptions options{PANELMARK_DEVICE_PROGRAM, port_, 1};
        options.deviceAddrs = {"127.0.0.3"};
        options.fastChip = false;
        options.args = {"--erase-busy-ms",   std::to_string(eraseMs),   "--page-erase-busy-ms", "0",
                        "--program-busy-ms", std::to_string(programMs), "--rewrite-busy-ms",    "0",
                        "--verbose"};
        devices_ = std::make_unique<DeviceProgram>(dir_.Path(), options);
        std::string error;
        ASSERT_TRUE(devices_->Start(&error)) << error;
        TempDir::WriteFile(dir_.File("Panelmark.ini"),
                           "[PM]\nFontSize=11\nFontBold=0\nFixedBkgdSize=1\nBkgdWidth=256\n");
        std::string csv = "slot,source,text,colour\n";
        for (int slot = 0; slot < 10; ++slot)
            csv += std::to_string(slot) + ",In " + std::to_string(slot + 1) + ",Camera " + std::to_string(slot + 1) +
                   ",#FFFFFF\n";
        TempDir::WriteFile(set_, csv);
    }

    std::vector<std::string> Tool(std::vector<std::string> args) const
    {
        args.insert(args.begin(), PANELMARK_CLI_PROGRAM);
        for (const std::string& option :
             {std::string("--device"), std::string("127.0.0.3"), std::string("--port"), std::to_string(port_),
              std::string("--config-dir"), dir_.Path(), std::string("--state-dir"), dir_.Path(), std::string("--font"),
              std::string("DejaVu Sans"), std::string("--quiet")})
            args.push_back(option);
        return args;
    }

    ChildRun Run(std::vector<std::string> args) const { return RunChild(Tool(std::move(args))); }

    // The tool started on `args`; once what the simulator has said since
    // is `ready`, each of `signals` sent to it, the next once the tool has
    // said that it takes the one before: its run. With `hold`, the device is
    // silent from `ready` until the tool has taken the last signal, so that
    // the tool cannot get past the step it is on (a read) meanwhile.
    ChildRun Interrupt(std::vector<std::string> args, const std::function<bool(const std::string&)>& ready,
                       const std::vector<int>& signals, bool hold = false)
    {
        size_t read = devices_->Out().size();
        std::string said; // since the tool started
        ChildProcess tool(Tool(std::move(args)), {dir_.File("tool.out"), dir_.File("tool.err")});
        EXPECT_TRUE(WaitUntil(
            [&] {
                said += devices_->OutSince(read);
                return ready(said) || tool.Wait(0ms) >= 0;
            },
            DeviceProgram::WaitLimit));
        if (hold) {
            EXPECT_TRUE(devices_->SetSilent(0, true));
        }
        for (size_t i = 0; i < signals.size(); ++i) {
            tool.Signal(signals[i]);
            EXPECT_TRUE(WaitUntil([&] { return Count(tool.Err(), "\npanelmark-cli: SIG") > i || tool.Wait(0ms) >= 0; },
                                  DeviceProgram::WaitLimit));
        }
        if (hold) {
            EXPECT_TRUE(devices_->SetSilent(0, false));
        }
        ChildRun run;
        run.code = tool.Wait(DeviceProgram::WaitLimit);
        run.out = tool.Out();
        run.err = tool.Err();
        return run;
    }

    // Once the simulator has said `mark` `times` times.
    static std::function<bool(const std::string&)> After(const char* mark, size_t times)
    {
        return [mark, times](const std::string& said) { return Count(said, mark) >= times; };
    }
    // In a full write's verification: its `reads`-th page read after every page of the three regions was programmed.
    static std::function<bool(const std::string&)> Verifying(size_t reads)
    {
        size_t pages = 0;
        LabelFlashImage image;
        for (const auto& region : image.Regions())
            pages += size_t(region.Pages());
        return [pages, reads](const std::string& said) {
            size_t at = 0;
            for (size_t n = 0; n < pages; ++n, ++at)
                if ((at = said.find(PageProgram, at)) == std::string::npos)
                    return false;
            return Count(said, PageRead, at) >= reads;
        };
    }

    // The device's flash as the set gives it, from a write that is whole.
    void WriteWhole(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {"write", set_};
        args.insert(args.end(), extra.begin(), extra.end());
        const ChildRun written = Run(args);
        ASSERT_EQ(written.code, 0) << written.err;
    }

    // What finishes the job: the command the tool named, run as it is (the
    // tool's path first), then verify (`verify`) finds every label as the set
    // gives it.
    void FinishWith(const std::string& err, const std::vector<std::string>& verify)
    {
        const std::string lead = "to finish the job: ";
        const size_t at = err.find(lead);
        ASSERT_NE(at, std::string::npos) << err;
        const std::string named = err.substr(at + lead.size(), err.find('\n', at) - at - lead.size());
        const ChildRun finished = RunChild({"/bin/sh", "-c", named});
        EXPECT_EQ(finished.code, 0) << named << '\n' << finished.err;
        const ChildRun verified = Run(verify);
        EXPECT_EQ(verified.code, 0) << verified.out << verified.err;
        EXPECT_EQ(devices_->Violations(), std::vector<std::string>{});
    }

    TempDir dir_;
    int port_ = TestPorts::CliInterrupt.At(0);
    std::string set_ = dir_.File("set.csv");
    std::unique_ptr<DeviceProgram> devices_;
};
} // namespace

// A signal at an erase, at a program or in the verification: what the tool
// says the flash holds, and what verify then names.
TEST_F(InterruptedWrite, ASignalStopsTheWriteAndItSaysWhatTheFlashHolds)
{
    struct Case {
        const char* name;
        int signal;
        std::vector<std::string> args;                   // of the write that is stopped
        std::function<bool(const std::string&)> stopped; // when, by what the simulator said
        bool hold;                                       // the device silent while the signal is taken
        std::vector<std::string> said;                   // lines of its standard error
        const char* verifySays; // a line of verify's output before the job is finished; none when whole
    };
    const Case cases[] = {
        // A full write erases the names first: every label has lost its name.
        {"at an erase",
         SIGINT,
         {"--full"},
         After(BlockErase, 2),
         false,
         {"stopped by SIGINT before the write's end; of the 99 labels 127.0.0.3 holds:\n",
          "panelmark-cli:   erased: every label (99)\n"},
         "slot 0 (In 1): name erased instead of \"Camera 1\""},
        // Only the pictures differ (another size): the blocks of pictures
        // done are written, the others hold the labels of before.
        {"at a program",
         SIGTERM,
         {"--size", "12"},
         After(PageProgram, 3),
         false,
         {"stopped by SIGTERM before the write's end; of the 99 labels 127.0.0.3 holds:\n",
          "panelmark-cli:   written: ", "panelmark-cli:   old (the label it held before): "},
         "picture: "},
        // The verification reads on (a page whose read the silence cut short
        // is not known): what it read back is the answer.
        {"in the verification",
         SIGHUP,
         {"--full", "--size", "10"},
         Verifying(1),
         true,
         {"stopped by SIGHUP before the write's end; of the 99 labels 127.0.0.3 holds:\n",
          "panelmark-cli:   written: "},
         nullptr},
    };
    StartDevice(40, 5);
    WriteWhole();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"write", set_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ChildRun run = Interrupt(args, c.stopped, {c.signal}, c.hold);
        EXPECT_EQ(run.code, ExitInterrupted) << run.err;
        for (const std::string& line : c.said)
            EXPECT_TRUE(Has(run.err, line)) << line << "\nin:\n" << run.err;
        std::vector<std::string> verify = {"verify", set_};
        verify.insert(verify.end(), c.args.begin(), c.args.end());
        std::erase(verify, std::string("--full"));
        const ChildRun verified = Run(verify);
        if (c.verifySays) {
            EXPECT_EQ(verified.code, 1);
            EXPECT_TRUE(Has(verified.out, c.verifySays)) << verified.out;
            EXPECT_FALSE(Has(verified.out, "\xC3\xBF")) << "an erased part said as its bytes:\n" << verified.out;
            // For scripts: each difference says whether a part of it is erased.
            std::vector<std::string> asJson = verify;
            asJson.push_back("--json");
            const nlohmann::json found = nlohmann::json::parse(Run(asJson).out, nullptr, false);
            ASSERT_TRUE(found.contains("differences")) << found;
            EXPECT_FALSE(found["differences"].empty());
            const bool erasedSaid = Has(c.verifySays, "erased");
            for (const nlohmann::json& difference : found["differences"])
                EXPECT_EQ(difference["erased"], erasedSaid) << difference;
            FinishWith(run.err, verify);
        } else if (Has(run.err, "to finish the job: ")) {
            FinishWith(run.err, verify);
        } else {
            EXPECT_TRUE(Has(run.err, "panelmark-cli: nothing is left to do: every label is written and was read "
                                     "back\n"))
                << run.err;
            EXPECT_EQ(verified.code, 0) << verified.out;
        }
    }
}

// A second signal in the verification stops the reads too: the labels whose
// pages were not read back are not known, and the tool says so and what
// finishes the job.
TEST_F(InterruptedWrite, ASecondSignalStopsAtOnceAndSaysWhatIsNotKnown)
{
    StartDevice(0, 0);
    WriteWhole();
    const ChildRun run = Interrupt({"write", set_, "--full"}, Verifying(1), {SIGINT, SIGINT}, true);
    EXPECT_EQ(run.code, ExitInterrupted) << run.err;
    EXPECT_TRUE(Has(run.err, "panelmark-cli: SIGINT again: stopping at once")) << run.err;
    EXPECT_TRUE(Has(run.err, "panelmark-cli:   not known (touched, not read back): ")) << run.err;
    EXPECT_TRUE(Has(run.err, "panelmark-cli: not read back: ")) << run.err;
    FinishWith(run.err, {"verify", set_});
}

// The device stops answering in the middle of a write: the system's message
// stays, then what the tool knows, and the command for when it is back.
TEST_F(InterruptedWrite, ADeviceThatStopsAnsweringIsSaidWithWhatMayBeErased)
{
    StartDevice(40, 0);
    WriteWhole();
    size_t read = devices_->Out().size();
    std::string said;
    ChildProcess tool(Tool({"write", set_, "--full"}), {dir_.File("tool.out"), dir_.File("tool.err")});
    ASSERT_TRUE(WaitUntil(
        [&] {
            said += devices_->OutSince(read);
            return Count(said, BlockErase) >= 3 || tool.Wait(0ms) >= 0;
        },
        DeviceProgram::WaitLimit));
    ASSERT_TRUE(devices_->StopDevice(0));
    const int code = tool.Wait(DeviceProgram::WaitLimit);
    const std::string err = tool.Err();
    EXPECT_EQ(code, 1) << err;
    EXPECT_TRUE(Has(err, "ITF_KV: Erase error.\n")) << err;
    EXPECT_TRUE(Has(err, "panelmark-cli: the device stopped answering at 127.0.0.3:" + std::to_string(port_) +
                             " during the write\n"))
        << err;
    // Its erases began with the names: nothing could be read back since.
    EXPECT_TRUE(Has(err, "panelmark-cli:   not known (touched, not read back): every label (99)\n")) << err;
    EXPECT_TRUE(Has(err, "panelmark-cli: may be erased: name pages 0 to ")) << err;
    EXPECT_TRUE(Has(err, "panelmark-cli: when it answers again (check that the switcher is on and its cabling), run "))
        << err;
    ASSERT_TRUE(devices_->StartDevice(0));
    const ChildRun verified = Run({"verify", set_});
    EXPECT_EQ(verified.code, 1);
    EXPECT_TRUE(Has(verified.out, "slot 0 (In 1): name erased instead of \"Camera 1\"")) << verified.out;
    EXPECT_TRUE(Has(verified.out, "99 with a part erased")) << verified.out;
    const ChildRun finished = Run({"write", set_});
    EXPECT_EQ(finished.code, 0) << finished.err;
    const ChildRun whole = Run({"verify", set_});
    EXPECT_EQ(whole.code, 0) << whole.out;
}
