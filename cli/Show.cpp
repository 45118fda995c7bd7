// show: the server's shows from a script, through the server's API only:
// the token from --token-file or PANELMARK_TOKEN (never printed), clear
// words for each refusal.
#include "cli/Show.h"
#include "cli/ServerApi.h"
#include "cli/Tool.h"
#include "labels/model/Wording.h"

#include <ostream>

namespace
{
using nlohmann::json;

// The id of the show named `name`; 0 after the reason.
int64_t FindShow(ServerApi& api, const std::string& name, int& code, std::ostream& err)
{
    // The API addresses shows by id, so the whole list is fetched and the name compared here,
    // exactly; the first match wins. An id of 0 doubles as the failure value, so a caller must
    // test it before building a path from it.
    json list;
    if (!api.Call("GET", "/api/v1/shows", nullptr, list, code, err))
        return 0;
    for (const json& show : list.value("shows", json::array()))
        if (show.value("name", "") == name)
            return show.value("id", int64_t(0));
    err << ToolName << ": the server has no show named \"" << name << "\" (show list lists them)\n";
    code = ExitFailure;
    return 0;
}

// The route `suffix` of the show the options name, its id found by name
// first; false after the reason.
bool CallOnShow(ServerApi& api, const ShowOptions& options, const std::string& method, const std::string& suffix,
                json& answer, int& code, std::ostream& err)
{
    // The name is looked up again on each call. After a failed lookup `id &&` sends no second
    // request, and the reason and `code` are already set. A 404 on the second request means that
    // the show went away between the two, hence the wording passed as `missing`.
    const int64_t id = FindShow(api, options.name, code, err);
    return id && api.Call(method, "/api/v1/shows/" + std::to_string(id) + suffix, nullptr, answer, code, err,
                          "the show \"" + options.name + "\" was deleted meanwhile");
}

// A text of Studio A with the colour #FFFF00 gives "Studio A" #FFFF00; a missing field becomes an
// empty string.
std::string TextAndColour(const json& label)
{
    return "\"" + label.value("text", "") + "\" " + label.value("colour", "");
}

int ListShows(ServerApi& api, const ShowOptions& options, std::ostream& out, std::ostream& err)
{
    json list;
    int code = ExitSuccess;
    if (!api.Call("GET", "/api/v1/shows", nullptr, list, code, err))
        return code;
    // The JSON form passes on the server's whole answer, including fields that the text form
    // leaves out.
    if (options.json) {
        out << list.dump() << '\n';
        return ExitSuccess;
    }
    // Tabs separate the fields; a show kept without its style has two of them, one kept with it
    // has three.
    for (const json& show : list.value("shows", json::array()))
        out << show.value("name", "") << "\tsaved " << show.value("saved", "")
            << (show.value("withStyle", false) ? "\twith its style" : "") << '\n';
    return ExitSuccess;
}

int SaveShow(ServerApi& api, const ShowOptions& options, std::ostream& out, std::ostream& err)
{
    json saved;
    int code = ExitSuccess;
    if (!api.Call("POST", "/api/v1/shows", {{"name", options.name}, {"style", options.withStyle}}, saved, code, err))
        return code;
    // The report goes to `err`, which leaves `out` to the JSON alone.
    Info(options.link, err) << ToolName << ": the labels saved as the show \"" << options.name << "\""
                            << (options.withStyle ? " with the style" : "") << '\n';
    if (options.json)
        out << saved.dump() << '\n';
    return ExitSuccess;
}

// Serves two callers: the diff command, which prints the rows, and RecallShow, which passes
// `slots` to receive them without printing. Failures are reported the same way for both.
int DiffShow(ServerApi& api, const ShowOptions& options, std::ostream& out, std::ostream& err, json* slots = nullptr)
{
    int code = ExitSuccess;
    json diff;
    if (!CallOnShow(api, options, "GET", "/diff", diff, code, err))
        return code;
    if (slots) {
        *slots = diff["slots"];
        return ExitSuccess;
    }
    if (options.json) {
        out << diff.dump() << '\n';
        return ExitSuccess;
    }
    for (const json& slot : diff.value("slots", json::array()))
        out << slot.value("source", "") << " (slot " << slot.value("slot", 0) << "): show "
            << TextAndColour(slot["show"]) << ", now " << TextAndColour(slot["current"]) << ", flash "
            << slot.value("flash", "") << '\n';
    // The count chooses singular or plural in both halves of the sentence: 1 gives "is not in the
    // flash as it stands", 0 or 3 give "are not in the flash as they stand".
    const int differing = int(diff.value("slots", json::array()).size());
    Info(options.link, err) << ToolName << ": " << Counted(differing, "label differs", "labels differ")
                            << " from the show or "
                            << (differing == 1 ? "is not in the flash as it stands\n"
                                               : "are not in the flash as they stand\n");
    return ExitSuccess;
}

int RecallShow(ServerApi& api, const ShowOptions& options, std::ostream& out, std::ostream& err)
{
    // What will change, from the difference just before.
    json slots;
    // This must come before the recall: afterwards the server's labels are the show's, and the old
    // texts for the "old -> new" lines are gone. A non-zero code returns here, before anything is
    // changed.
    if (const int code = DiffShow(api, options, out, err, &slots))
        return code;
    int code = ExitSuccess;
    json answer;
    if (!CallOnShow(api, options, "POST", "/recall", answer, code, err))
        return code;
    // The diff also lists slots where only the flash is behind. A recall leaves those labels as
    // they are, so they are skipped.
    for (const json& slot : slots)
        if (slot.value("showDiffers", false))
            out << slot.value("source", "") << " (slot " << slot.value("slot", 0)
                << "): " << TextAndColour(slot["current"]) << " -> " << TextAndColour(slot["show"]) << '\n';
    // The count is the server's own, not that of the lines above, so the two can differ if a label
    // was edited between the diff and the recall.
    Info(options.link, err) << ToolName << ": the show \"" << options.name << "\" recalled, "
                            << Counted(answer.value("changed", 0), "label", "labels") << " changed\n";
    // On a non-const JSON object, operator[] adds a null for an absent key, so a missing "write"
    // counts as a write that did not start.
    if (answer["write"].is_object()) {
        Info(options.link, err) << ToolName << ": the server writes them (write " << answer["write"].value("id", 0)
                                << ")\n";
        return ExitSuccess;
    }
    // This failure does not mean that nothing happened: the labels stay changed on the server, and
    // only the write to the flash is missing.
    err << ToolName << ": the labels are changed on the server, but it did not start the write: "
        << answer.value("writeRefused", "") << '\n';
    return ExitFailure;
}
} // namespace

int RunShow(const ShowOptions& options, std::ostream& out, std::ostream& err)
{
    if (options.link.server.empty()) {
        err << ToolName
            << ": show works through panelmark-server: give --server URL (as http://HOST:PORT) or set "
               "PANELMARK_SERVER\n";
        return ExitBadUsage;
    }
    ServerApi api;
    int code = ExitSuccess;
    if (!api.Open(options.link, code, err))
        return code;
    if (options.action == "list")
        return ListShows(api, options, out, err);
    if (options.action == "save")
        return SaveShow(api, options, out, err);
    if (options.action == "recall")
        return RecallShow(api, options, out, err);
    // Reached for "diff", the one action left: the parser requires one of the four subcommands.
    return DiffShow(api, options, out, err);
}

namespace
{
CommandRun DefineShow(CLI::App& command)
{
    // The parser keeps references to these fields and fills them after this function has returned.
    // The callbacks and the returned function each hold a copy of the pointer, which keeps the
    // fields alive until the command runs.
    auto options = std::make_shared<ShowOptions>();
    command.require_subcommand(1);
    const auto json = [&](CLI::App* sub) { sub->add_flag("--json", options->json, JsonHelp); };
    CLI::App* list = command.add_subcommand("list", "the shows the server keeps, by name");
    json(list);
    CLI::App* save = command.add_subcommand("save", "save the server's labels as they stand as a new show");
    save->add_option("NAME", options->name, "the show's name (1 to 100 characters)")->required();
    save->add_flag("--with-style", options->withStyle, "keep the style (font, size, ...) with the show");
    json(save);
    CLI::App* recall = command.add_subcommand(
        "recall", "set the server's labels to the show's (one batch), then its write; prints what changed");
    recall->add_option("NAME", options->name, "the show's name")->required();
    CLI::App* diff = command.add_subcommand(
        "diff", "slot by slot, where the show, the labels as they stand and the flash are not all alike");
    diff->add_option("NAME", options->name, "the show's name")->required();
    json(diff);
    const std::string where = "The shows live in panelmark-server's database: --server URL names the server "
                              "(http://HOST:PORT or https://HOST:PORT; else the environment variable "
                              "PANELMARK_SERVER), --token-file FILE its token (else PANELMARK_TOKEN), --ca-file FILE "
                              "the authority of its certificate.";
    // The callback runs during parsing and stores the subcommand's name as the action, so the
    // names given to add_subcommand must match the strings that RunShow compares.
    for (CLI::App* sub : {list, save, recall, diff}) {
        sub->callback([options, sub] { options->action = sub->get_name(); });
        sub->footer(where + "\n\nExit codes: 0 success; 1 the server could not be reached, its certificate is not "
                            "trusted, it refused the token (401, 403), has no such show (404), refused the change "
                            "(409, a name in use) or (recall) did not start the write; 2 bad usage: no --server, a "
                            "URL that is not http:// or https://, or no token.");
    }
    command.footer(where);
    // The global options are copied in only when the command runs, as they are not known while it
    // is being defined.
    return [options](const LinkOptions& global, std::ostream& out, std::ostream& err) {
        options->link = global;
        return RunShow(*options, out, err);
    };
}
} // namespace

const ToolCommand ShowCommand{"show", "the shows of panelmark-server (list, save, recall, diff), through its API",
                              UsesServer, DefineShow};
