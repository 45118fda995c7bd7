// From an edit to the flash: panelmark-server with --auto-write 300 against
// the simulator with the datasheet's typical busy times (block erase 45 ms,
// page erase 15 ms, page program 3 ms). A source renamed by a client that
// sends while typing (a PUT per pause, X-Panelmark-Origin: web; the page
// itself sends the name once it is complete), and a source
// renamed by a TSL 5.0 packet over UDP. Each run takes the time from the
// last edit to the end of the write that stores it (its write event with
// state done), then reads the simulator's flash: the name record holds the
// text, the colour record the colour, the bitmap page has changed and equals
// the label's picture. The promise: within 1 s of the last edit.
#include "ServerRig.h"
#include "support/TestPorts.h"

namespace
{
constexpr int AutoWriteMs = 300;
constexpr double PromisedMs = 1000;
constexpr int Runs = 6;
constexpr auto TypingPause = std::chrono::milliseconds(80);

enum Sender { Web = 0, Tsl = 1 };

void EditToFlash(benchmark::State& state, Sender sender)
{
    const int devicePort = TestPorts::BenchServer.At(sender == Web ? 3 : 4);
    const int tslPort = TestPorts::BenchServer.At(5);
    ServerRig rig;
    std::string error;
    if (!rig.Start({devicePort, AutoWriteMs, sender == Tsl ? tslPort : -1, true}, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::vector<int>& slots = rig.Slots();
    EventWatch events(rig.HttpPort(), rig.Token(), "write");
    ApiClient client = rig.Client();
    TslSender tsl(tslPort);
    if (!events.WaitOpen(std::chrono::seconds(10))) {
        state.SkipWithError("the event stream did not open");
        return;
    }

    std::vector<double> toFlash, writeMs;
    std::vector<std::string> failures;
    for (auto _ : state) {
        for (int run = 0; run < Runs && failures.empty(); ++run) {
            // Display i feeds the i-th source in slot order.
            const size_t display = size_t(run * 13 + 5) % slots.size();
            const int slot = slots[display];
            const std::vector<uint8_t> pageBefore = rig.BitmapPage(slot);
            const uint64_t lastWrite = LastWriteId(client);
            const size_t seen = events.Kept();

            std::string text;
            BenchClock::time_point lastEdit;
            if (sender == Web) {
                text = "Desk " + std::to_string(run + 1) + " web";
                for (size_t typed : {size_t(3), size_t(6), text.size()}) {
                    if (typed != 3)
                        std::this_thread::sleep_for(TypingPause);
                    lastEdit = BenchClock::now();
                    const Answer put =
                        client.Send("PUT", "/api/v1/labels/" + std::to_string(slot),
                                    json{{"text", text.substr(0, typed)}}.dump(), {{"X-Panelmark-Origin", "web"}});
                    if (put.status != 200)
                        failures.push_back("PUT answered " + std::to_string(put.status) + " " + put.body);
                }
            } else {
                text = "Router " + std::to_string(run + 1);
                lastEdit = BenchClock::now();
                if (!tsl.Send({{uint16_t(display), text}}))
                    failures.push_back("the TSL packet was not sent");
            }

            const auto ended = WriteEnded(events, seen, lastWrite, std::chrono::seconds(20));
            if (!ended) {
                failures.push_back("no write ended within 20 s of the edit of slot " + std::to_string(slot));
                break;
            }
            toFlash.push_back(MsBetween(lastEdit, ended->at));
            writeMs.push_back(ended->data.value("durationMs", 0.0));
            if (ended->data.value("state", "") != "done")
                failures.push_back("the write failed: " + ended->data.dump());

            const json label = client.Get("/api/v1/labels/" + std::to_string(slot) + "?bitmap=1").Json();
            if (label.value("text", "") != text || label.value("state", "") != "written")
                failures.push_back("slot " + std::to_string(slot) + " is " + label.dump().substr(0, 160));
            else if (rig.BitmapPage(slot) == pageBefore)
                failures.push_back("slot " + std::to_string(slot) + ": the bitmap page did not change");
            for (const std::string& d : rig.FlashDiffers(label))
                failures.push_back(d);
        }
    }
    const uint64_t violations = rig.Device().Violations();
    rig.Stop();

    const Spread edit = SpreadOf(toFlash), write = SpreadOf(writeMs);
    state.counters["runs"] = double(edit.count);
    state.counters["min_ms"] = edit.min;
    state.counters["median_ms"] = edit.p50;
    state.counters["max_ms"] = edit.max;
    state.counters["write_median_ms"] = write.p50;
    state.counters["violations"] = double(violations);
    AddTable(
        Format("Edit to flash, %s, --auto-write %d, %zu runs", sender == Web ? "PUT (web)" : "TSL 5.0 over UDP",
               AutoWriteMs, edit.count),
        {Format("last edit to write done: min %.0f ms   median %.0f ms   max %.0f ms", edit.min, edit.p50, edit.max),
         Format("of which the write itself: min %.0f ms   median %.0f ms   max %.0f ms", write.min, write.p50,
                write.max),
         Format("flash checked after each run: name record, colour record, bitmap page; device violations %llu",
                static_cast<unsigned long long>(violations))});

    if (!failures.empty())
        Broken(state, failures.front());
    else if (violations != 0)
        Broken(state, "the device counted protocol violations");
    else if (edit.max >= PromisedMs)
        Broken(state, Format("a label reached the flash %.0f ms after its last edit, promised within %.0f ms", edit.max,
                             PromisedMs));
}
} // namespace

static void BM_EditToFlash_Web(benchmark::State& state)
{
    EditToFlash(state, Web);
}
BENCHMARK(BM_EditToFlash_Web)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

static void BM_EditToFlash_Tsl(benchmark::State& state)
{
    EditToFlash(state, Tsl);
}
BENCHMARK(BM_EditToFlash_Tsl)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
