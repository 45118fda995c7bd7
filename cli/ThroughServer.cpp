/*
 * Carries out write, read and verify through panelmark-server's HTTP API instead of a direct link
 * to the device. Each command does its local checks first, then opens the server and makes sure
 * that its device is configured, is the one asked for and is connected. Write uploads the rows,
 * starts a write, polls it to its end and compares the labels the server then holds with the file.
 * Read and verify take the server's labels as they stand and add, slot by slot, whether the flash
 * is known to hold them. Helpers print their own reason on failure, so callers just pass the exit
 * code on.
 */
#include "cli/ThroughServer.h"

#include "cli/ServerApi.h"
#include "cli/Tool.h"
#include "labels/model/LabelCharacters.h"
#include "labels/model/Style.h"

#include <chrono>
#include <map>
#include <ostream>
#include <sstream>
#include <thread>

namespace
{
using nlohmann::json;

// How long the tool follows a write of the server: longer than a full write
// over a lossy link, which takes minutes.
constexpr auto WriteWaitLimit = std::chrono::minutes(10);
// How often the write's state is asked for while it runs.
constexpr auto WritePoll = std::chrono::milliseconds(100);

// What does not apply through the server is refused: the server renders in
// its own style. ExitSuccess, or ExitBadUsage after the reason.
int RefuseStyle(const StyleOverrides& style, std::ostream& err)
{
    if (!style.font && !style.size && !style.bold && !style.adjust && !style.fixed && !style.width)
        return ExitSuccess;
    err << ToolName << ": through the server the labels are drawn in the server's own style (GET /api/v1/style, "
        << "the page's Style): leave --font, --size, --bold, --adjust, --fixed and --width out, or change the "
        << "server's style\n";
    return ExitBadUsage;
}

// The server opened and its device asked for: the one --device names when
// given, and answering. ExitSuccess, or the exit code after the reason.
int OpenServer(const LinkOptions& link, ServerApi& api, json& device, std::ostream& err)
{
    // Both calls share one exit code, and the device is asked for only once Open has succeeded.
    int code = ExitSuccess;
    if (!api.Open(link, code, err) || !api.Call("GET", "/api/v1/device", nullptr, device, code, err))
        return code;
    const std::string address = device.value("address", "");
    const int port = device.value("port", 0);
    // Tested before the address: without a configured device there is nothing to compare --device
    // with, and the mismatch message would mislead.
    if (!device.value("configured", false)) {
        err << ToolName << ": the server at " << api.Url() << " has no device configured (its page, or "
            << "panelmark-server set-device ADDR, sets it)\n";
        return ExitFailure;
    }
    // The address is compared as text, so another spelling of the same device is refused too. An
    // empty --device accepts whatever device the server has.
    if (!link.device.empty() && (link.device != address || link.port != port)) {
        err << ToolName << ": --device " << link.device << ":" << link.port << ": the server at " << api.Url()
            << " has the device " << address << ":" << port << "; leave --device out to go through it\n";
        return ExitBadUsage;
    }
    Info(link, err) << ToolName << ": device " << address << ":" << port << " through panelmark-server at " << api.Url()
                    << '\n';
    // The server can answer while its device does not. A "silence" object says why nothing is
    // heard from the device; without one, "flashProblem" is the reason shown.
    if (!device.value("connected", false)) {
        const json& silence = device["silence"];
        err << ToolName << ": the server's device "
            << (silence.is_object() ? "is " + silence.value("text", "")
                                    : "cannot be used: " + device.value("flashProblem", ""))
            << '\n';
        return ExitFailure;
    }
    return ExitSuccess;
}

// The prologue of write and verify: the style options refused, the file read
// and checked, then the server opened (OpenServer).
int OpenWithFile(const LinkOptions& link, const StyleOverrides& style, const std::string& file,
                 std::vector<LabelRow>& rows, ServerApi& api, json& device, std::ostream& err)
{
    // The checks that need no network come first, so a refused option or a bad file ends the
    // command before the server is contacted.
    if (const int code = RefuseStyle(style, err))
        return code;
    if (const int code = LoadLabelFile(file, rows, err))
        return code;
    // What the name records cannot hold, once a label (when the tool renders,
    // its cut warnings say it; here the server renders).
    for (const LabelRow& row : rows)
        if (const std::string lost = NameRecordWarning(row.text); !lost.empty())
            err << file << ": " << LabelFileProblem{row.line, "\"" + row.text + "\": " + lost}.Text() << '\n';
    return OpenServer(link, api, device, err);
}

// The server's 99 labels by slot; false after the reason.
bool ServerLabels(ServerApi& api, std::map<int, json>& labels, int& code, std::ostream& err)
{
    json answer;
    if (!api.Call("GET", "/api/v1/labels", nullptr, answer, code, err))
        return false;
    // The map is keyed by slot so that callers can look labels up in any order. A label without a
    // slot number is filed under -1 rather than passing for slot 0.
    for (const json& label : answer.value("labels", json::array()))
        labels[label.value("slot", -1)] = label;
    return true;
}

// What keeps a label of the server from being what the flash holds as it
// stands; empty when it is.
std::string NotWritten(const json& label)
{
    const std::string state = label.value("state", "");
    if (state == "written")
        return "";
    // Tested before "pending" because it says more: a label that is pending while its flash is
    // erased is reported as erased, the sign of a write that was cut short.
    if (label.value("flash", "") == "erased")
        return "erased in the flash (a write stopped before its end): the server's next write of it finishes it";
    if (state == "pending")
        return "pending on the server: the flash does not hold it as it stands yet";
    return "what the flash holds there is not known to the server (not read yet, or a write failed)";
}

// "In the server's style (DejaVu Sans 11 pt, ...)", from its style's JSON.
std::string ServerStyle(ServerApi& api, std::ostream& err)
{
    // The style only completes a report, so a failure here is not fatal: its reason is printed, a
    // neutral phrase takes the place of the details, and the local `code` leaves the caller's
    // result alone.
    json style;
    int code = ExitSuccess;
    if (!api.Call("GET", "/api/v1/style", nullptr, style, code, err))
        return "the server's style";
    LabelStyle s;
    // A missing font becomes an empty name, while the other missing fields keep the defaults of
    // LabelStyle.
    s.FontName = style.value("font", "");
    s.FontSize = style.value("size", s.FontSize);
    s.FontBold = style.value("bold", s.FontBold);
    s.FontAdjust = style.value("adjust", s.FontAdjust);
    s.FixedBkgdSize = style.value("fixed", s.FixedBkgdSize);
    s.BkgdWidth = style.value("width", s.BkgdWidth);
    return "the server's style, " + DescribeStyle(s);
}

// A write asked of the server, followed to its end; false after the reason
// (a write that could not start, or did not end in time). One that another
// client's write (an auto-write, say) keeps waiting is asked again once that
// one has ended.
bool RunServerWrite(ServerApi& api, const WriteOptions& options, json& write, int& code, std::ostream& err)
{
    // One deadline covers both the wait for the write to start and the write itself: after 4
    // minutes behind another client's write, 6 are left for ours. The steady clock keeps a change
    // of the system time from moving it.
    const auto until = std::chrono::steady_clock::now() + WriteWaitLimit;
    const json body = {{"mode", options.full ? "full" : "changed"}};
    uint64_t id = 0;
    while (id == 0) {
        // Each attempt's error text is held back. Retries come ten times a second, and only the
        // refusal that ends the loop should be printed.
        std::ostringstream refused;
        if (api.Call("POST", "/api/v1/write", body, write, code, refused)) {
            id = write.value("id", uint64_t{0});
            // Leaves the loop even when the answer carries no id, so a write that was accepted is
            // not asked for twice.
            break;
        }
        // Only a 409 is worth another try. Any other status, or 0 when no answer came, ends here
        // with the code that Call has set.
        if (api.LastStatus() != 409 || std::chrono::steady_clock::now() >= until) {
            err << refused.str();
            return false;
        }
        std::this_thread::sleep_for(WritePoll); // another write runs: its end, then ours
    }
    TerminalProgress progress(err, options.progress && !options.link.quiet && !options.json);
    // The answer to the POST already holds a state, so a write that is no longer running by then
    // skips the polling altogether.
    while (write.value("state", "") == "running") {
        if (std::chrono::steady_clock::now() >= until) {
            err << ToolName << ": the server's write " << id << " still runs after "
                << std::chrono::duration_cast<std::chrono::minutes>(WriteWaitLimit).count()
                << " minutes; it goes on there (GET /api/v1/write)\n";
            // Set by hand, since no call has failed. Only the tool gives up at this point.
            code = ExitFailure;
            return false;
        }
        const std::string phase = write.value("phase", "");
        if (phase == "program" || phase == "verify")
            progress.Progress(phase == "program" ? FlowPhase::Program : FlowPhase::Verify, write.value("done", 0),
                              write.value("total", 0));
        std::this_thread::sleep_for(WritePoll);
        json now;
        if (!api.Call("GET", "/api/v1/write", nullptr, now, code, err))
            return false;
        // The route names no id, so it may answer about a different write. Only an answer with our
        // id replaces `write`, which keeps another client's result from being reported as ours.
        if (now.value("id", uint64_t{0}) == id)
            write = now;
    }
    // An earlier refused attempt may have left a failure in `code`. True means only that the write
    // was followed to its end; the caller reads its state to learn whether it succeeded.
    code = ExitSuccess;
    return true;
}
} // namespace

int WriteThroughServer(const WriteOptions& options, std::ostream& out, std::ostream& err)
{
    if (options.dryRun || options.link.disturbLimit) {
        err << ToolName << ": " << (options.dryRun ? "--dry-run" : "--disturb-limit")
            << " is the tool's own; through the server, leave it out\n";
        return ExitBadUsage;
    }
    std::vector<LabelRow> rows;
    ServerApi api;
    json device;
    if (const int code = OpenWithFile(options.link, options.style, options.file, rows, api, device, err))
        return code;
    const std::string address = device.value("address", "");

    // The rows as the server takes them (the file's, in the tool's form).
    json changed;
    int code = ExitSuccess;
    // The upload comes first because the write that follows takes its labels from the server. If
    // that write fails, the uploaded labels stay changed there.
    if (!api.Send("PUT", "/api/v1/labels.csv", FormatLabelRows(rows), "text/csv", changed, code, err))
        return code;
    Info(options.link, err) << ToolName << ": the server took " << options.file << ": " << changed.value("changed", 0)
                            << " of its " << rows.size() << " labels changed\n";
    json write;
    if (!RunServerWrite(api, options, write, code, err))
        return code;

    // Only "done" is a success. "held" gets its own explanation because the labels are kept for a
    // later write, but it still ends with ExitFailure, as does any other state.
    const std::string state = write.value("state", "");
    const bool ok = state == "done";
    if (state == "held")
        err << ToolName << ": the server holds the write for the flash's life: " << write.value("message", "")
            << "; the labels stay pending there and are written then\n";
    else if (!ok)
        err << write.value("message", "") << '\n'; // the system's message, "ITF_KV: ..."
    // Bad pages are listed whatever the state and even with --quiet; only the notes are left out
    // by it.
    for (const json& page : write.value("badPages", json::array()))
        err << ToolName << ": " << page.get<std::string>() << " does not hold what was written\n";
    if (!options.link.quiet)
        for (const json& note : write.value("notes", json::array()))
            err << ToolName << ": " << note.get<std::string>() << '\n';

    // What the server read back after it: each row as the file gives it.
    int differences = 0;
    std::map<int, json> labels;
    // After a write that was not done there is nothing to compare: `labels` stays empty and the
    // loop below runs over an empty list.
    if (ok && !ServerLabels(api, labels, code, err))
        return code;
    for (const LabelRow& row : ok ? rows : std::vector<LabelRow>{}) {
        const json& label = labels[row.slot];
        const std::string text = label.value("text", ""), colour = label.value("colour", "");
        // The comparison is exact, for the text and for the colour in the form ColourText gives. A
        // label changed meanwhile is reported as that alone, so a row adds at most one difference.
        if (text != row.text || colour != ColourText(row.colour)) {
            err << SlotName(row.slot) << ": written \"" << row.text << "\" " << ColourText(row.colour)
                << ", the server holds \"" << text << "\" " << colour << " (changed there meanwhile)\n";
            ++differences;
        } else if (const std::string why = NotWritten(label); !why.empty()) {
            err << SlotName(row.slot) << ": " << why << '\n';
            ++differences;
        }
    }
    if (options.json) {
        // "readBack" is null when no comparison took place, which tells it apart from false. A
        // held write gives written false, readBack null and readBackDifferences 0.
        const json result = {{"server", api.Url()},
                             {"device", address},
                             {"file", options.file},
                             {"rows", rows.size()},
                             {"changed", changed.value("changed", 0)},
                             {"written", ok},
                             {"write", write},
                             {"readBack", ok ? json(differences == 0) : json(nullptr)},
                             {"readBackDifferences", differences}};
        // The replace handler puts a substitute character for bytes that are not valid UTF-8,
        // which a file name can contain; the default handler would throw instead.
        out << result.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
        return ok && differences == 0 ? ExitSuccess : ExitFailure;
    }
    if (!ok)
        return ExitFailure;
    Info(options.link, out) << options.file << " (" << rows.size() << " of " << SlotBindings.size() << " sources) to "
                            << address << " through panelmark-server at " << api.Url() << ": "
                            << write.value("summary", "") << '\n';
    // Only the total is printed here, as each difference has already gone to `err`.
    if (differences) {
        out << "read back: " << differences << " differences from what was written\n";
        return ExitFailure;
    }
    Info(options.link, out) << "read back by the server: every name and colour as written\n";
    return ExitSuccess;
}

int ReadThroughServer(const ReadOptions& options, std::ostream& out, std::ostream& err)
{
    // Checked first, so that an unusable output path ends the command before any request is made.
    if (const int code = CheckOutputPath(options.output, err))
        return code;
    ServerApi api;
    json device;
    if (const int code = OpenServer(options.link, api, device, err))
        return code;
    std::map<int, json> labels;
    int code = ExitSuccess;
    if (!ServerLabels(api, labels, code, err))
        return code;
    LabelSet set;
    json list = json::array();
    // Walking the bindings gives the output their order, whatever order the server used.
    for (const SlotBinding& binding : SlotBindings) {
        const json& label = labels[binding.Slot];
        // A label without a colour is read as white for the set, while the JSON list shows the
        // server's own text, empty in that case.
        uint32_t colour = 0x00FFFFFF;
        ParseColour(label.value("colour", "#FFFFFF"), colour);
        set.SetText(binding.Slot, label.value("text", ""), EditOrigin::File);
        set.SetColour(binding.Slot, colour, EditOrigin::File);
        // A label the flash does not hold is still part of the output. The note does not change
        // the exit code, which comes from WriteOutput.
        if (const std::string why = NotWritten(label); !why.empty())
            Info(options.link, err) << ToolName << ": note: " << SlotName(binding.Slot) << " \""
                                    << label.value("text", "") << "\": " << why << '\n';
        list.push_back({{"slot", binding.Slot},
                        {"source", SourceCaption(binding.Slot)},
                        {"text", label.value("text", "")},
                        {"colour", label.value("colour", "")},
                        {"state", label.value("state", "")}});
    }
    if (options.json) {
        const json result = {{"server", api.Url()}, {"device", device.value("address", "")}, {"labels", list}};
        return WriteOutput(options.output, result.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", out,
                           err);
    }
    return WriteOutput(options.output, FormatLabelSetFile(set), out, err);
}

int VerifyThroughServer(const VerifyOptions& options, std::ostream& out, std::ostream& err)
{
    std::vector<LabelRow> rows;
    ServerApi api;
    json device;
    if (const int code = OpenWithFile(options.link, options.style, options.file, rows, api, device, err))
        return code;
    std::map<int, json> labels;
    int code = ExitSuccess;
    if (!ServerLabels(api, labels, code, err))
        return code;
    // The map points into `rows`, which must therefore not change while the map is in use.
    std::map<int, const LabelRow*> rowOf;
    for (const LabelRow& row : rows)
        rowOf[row.slot] = &row;

    // Each source: what the server holds against the file's row, then
    // whether the flash holds it as it stands.
    std::vector<std::pair<int, std::string>> differences;
    // All bound slots are visited, not just the file's rows: a source the file leaves out has no
    // text to match, but it still counts as a difference when the flash is not known to hold its
    // label.
    for (const SlotBinding& binding : SlotBindings) {
        const json& label = labels[binding.Slot];
        const std::string text = label.value("text", ""), colour = label.value("colour", "");
        const auto row = rowOf.find(binding.Slot);
        // A mismatch with the file hides the state of the flash, so each slot has at most one
        // reason. If the file says Studio A and the server holds Studio B, still pending, only the
        // mismatch is listed.
        if (row != rowOf.end() && (text != row->second->text || colour != ColourText(row->second->colour)))
            differences.emplace_back(binding.Slot, "the server holds \"" + text + "\" " + colour + " instead of \"" +
                                                       row->second->text + "\" " + ColourText(row->second->colour));
        else if (const std::string why = NotWritten(label); !why.empty())
            differences.emplace_back(binding.Slot, why);
    }
    // Asked for after the comparison, as it only words the result; when it fails, the verdict
    // stays the same.
    const std::string style = ServerStyle(api, err);
    if (options.json) {
        json list = json::array();
        for (const auto& [slot, why] : differences)
            list.push_back({{"slot", slot}, {"source", SourceCaption(slot)}, {"reason", why}});
        const json result = {{"server", api.Url()}, {"device", device.value("address", "")}, {"file", options.file},
                             {"style", style},      {"matches", differences.empty()},        {"differences", list}};
        out << result.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
        return differences.empty() ? ExitSuccess : ExitFailure;
    }
    // The differences are this command's result and go to `out`, whereas the write command sends
    // its own to `err`.
    for (const auto& [slot, why] : differences)
        out << SlotName(slot) << ": " << why << '\n';
    if (!differences.empty()) {
        out << differences.size() << (differences.size() == 1 ? " slot differs" : " slots differ") << " from "
            << options.file << " through panelmark-server at " << api.Url() << " in " << style << '\n';
        return ExitFailure;
    }
    Info(options.link, out) << device.value("address", "") << " holds " << options.file << " in " << style
                            << ": every label written, as the server knows its flash from its verified writes and "
                               "reads\n";
    return ExitSuccess;
}
