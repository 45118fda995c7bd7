// show: the server's shows from a script, through the server's API only:
// the token from --token-file or PANELMARK_TOKEN (never printed), clear
// words for each refusal.
#include "cli/Show.h"
#include "cli/Tool.h"
#include "labels/model/Wording.h"

#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <ostream>

namespace
{
using nlohmann::json;

// The server named by --server, and the token to show it.
class ServerApi
{
  public:
    // False (the exit code in `code`) after the reason: a bad URL, no token.
    bool Open(const LinkOptions& options, int& code, std::ostream& err)
    {
        code = ExitBadUsage;
        const std::string& url = options.server;
        const bool https = url.rfind("https://", 0) == 0;
        if (!https && url.rfind("http://", 0) != 0) {
            err << ToolName << ": --server \"" << url << "\" is not an http:// or https:// URL\n";
            return false;
        }
        std::string base = url;
        while (base.size() > 8 && base.back() == '/')
            base.pop_back();
        const size_t host = base.find("://") + 3;
        if (base.size() == host || base.find('/', host) != std::string::npos) {
            err << ToolName << ": --server \"" << url << "\" must be the server's address alone, as http://HOST:PORT\n";
            return false;
        }
        if (!LoadToken(options, err))
            return false;
        client_ = std::make_unique<httplib::Client>(base);
        if (!client_->is_valid()) {
            err << ToolName << ": --server \"" << url << "\" cannot be used"
                << (https ? " (this build has no TLS)" : "") << '\n';
            return false;
        }
        client_->set_connection_timeout(5, 0);
        client_->set_read_timeout(60, 0);
        client_->set_write_timeout(30, 0);
        client_->set_bearer_token_auth(token_);
        url_ = base;
        code = ExitSuccess;
        return true;
    }

    // The answer's JSON, or false (the exit code in `code`) after the reason.
    // `missing`: what a 404 means here.
    bool Call(const std::string& method, const std::string& path, const json& body, json& answer, int& code,
              std::ostream& err, const std::string& missing = "")
    {
        httplib::Result result = method == "GET" ? client_->Get(path)
                                 : method == "POST"
                                     ? client_->Post(path, body.is_null() ? "" : body.dump(), "application/json")
                                     : client_->Delete(path);
        code = ExitFailure;
        if (!result) {
            err << ToolName << ": the server at " << url_ << " cannot be reached ("
                << httplib::to_string(result.error()) << "): is panelmark-server running there?\n";
            return false;
        }
        answer = json::parse(result->body, nullptr, false);
        const std::string reason = answer.is_object() && answer.contains("error") && answer["error"].is_string()
                                       ? answer["error"].get<std::string>()
                                       : "";
        switch (result->status) {
        case 200:
        case 201:
        case 202: code = ExitSuccess; return true;
        case 401:
            err << ToolName
                << ": the server refused the token (401): it is not one of the server's tokens, or was revoked\n";
            return false;
        case 403: err << ToolName << ": the token's role does not allow this (403): " << reason << '\n'; return false;
        case 404: err << ToolName << ": " << (missing.empty() ? reason : missing) << '\n'; return false;
        case 409: err << ToolName << ": refused (409): " << reason << '\n'; return false;
        default:
            err << ToolName << ": the server answered " << result->status << (reason.empty() ? "" : ": " + reason)
                << '\n';
            return false;
        }
    }

  private:
    bool LoadToken(const LinkOptions& options, std::ostream& err)
    {
        if (!options.tokenFile.empty()) {
            std::ifstream in(options.tokenFile);
            if (!in) {
                err << ToolName << ": --token-file " << options.tokenFile << " cannot be read\n";
                return false;
            }
            std::getline(in, token_);
        } else if (const char* value = std::getenv("PANELMARK_TOKEN")) {
            token_ = value;
        }
        while (!token_.empty() && std::isspace(static_cast<unsigned char>(token_.back())))
            token_.pop_back();
        if (token_.empty()) {
            err << ToolName << ": the server needs its token: give --token-file FILE (the server-token file of the "
                << "server's configuration directory) or set PANELMARK_TOKEN\n";
            return false;
        }
        return true;
    }

    std::unique_ptr<httplib::Client> client_;
    std::string token_;
    std::string url_;
};

// The id of the show named `name`; 0 after the reason.
int64_t FindShow(ServerApi& api, const std::string& name, int& code, std::ostream& err)
{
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
    const int64_t id = FindShow(api, options.name, code, err);
    return id && api.Call(method, "/api/v1/shows/" + std::to_string(id) + suffix, nullptr, answer, code, err,
                          "the show \"" + options.name + "\" was deleted meanwhile");
}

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
    if (options.json) {
        out << list.dump() << '\n';
        return ExitSuccess;
    }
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
    Info(options.link, err) << ToolName << ": the labels saved as the show \"" << options.name << "\""
                            << (options.withStyle ? " with the style" : "") << '\n';
    if (options.json)
        out << saved.dump() << '\n';
    return ExitSuccess;
}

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
    if (const int code = DiffShow(api, options, out, err, &slots))
        return code;
    int code = ExitSuccess;
    json answer;
    if (!CallOnShow(api, options, "POST", "/recall", answer, code, err))
        return code;
    for (const json& slot : slots)
        if (slot.value("showDiffers", false))
            out << slot.value("source", "") << " (slot " << slot.value("slot", 0)
                << "): " << TextAndColour(slot["current"]) << " -> " << TextAndColour(slot["show"]) << '\n';
    Info(options.link, err) << ToolName << ": the show \"" << options.name << "\" recalled, "
                            << Counted(answer.value("changed", 0), "label", "labels") << " changed\n";
    if (answer["write"].is_object()) {
        Info(options.link, err) << ToolName << ": the server writes them (write " << answer["write"].value("id", 0)
                                << ")\n";
        return ExitSuccess;
    }
    err << ToolName << ": the labels are changed on the server, but it did not start the write: "
        << answer.value("writeRefused", "") << '\n';
    return ExitFailure;
}
} // namespace

int RunShow(const ShowOptions& options, std::ostream& out, std::ostream& err)
{
    if (options.link.server.empty()) {
        err << ToolName << ": show works through panelmark-server: give --server URL (as http://HOST:PORT)\n";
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
    return DiffShow(api, options, out, err);
}

namespace
{
CommandRun DefineShow(CLI::App& command)
{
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
                              "(http://HOST:PORT or https://HOST:PORT), --token-file FILE its token (else the "
                              "environment variable PANELMARK_TOKEN).";
    for (CLI::App* sub : {list, save, recall, diff}) {
        sub->callback([options, sub] { options->action = sub->get_name(); });
        sub->footer(where + "\n\nExit codes: 0 success; 1 the server could not be reached, refused the token (401, "
                            "403), has no such show (404), refused the change (409, a name in use) or (recall) did "
                            "not start the write; 2 bad usage: no --server, a URL that is not http:// or https://, "
                            "or no token.");
    }
    command.footer(where);
    return [options](const LinkOptions& global, std::ostream& out, std::ostream& err) {
        options->link = global;
        return RunShow(*options, out, err);
    };
}
} // namespace

const ToolCommand ShowCommand{"show", "the shows of panelmark-server (list, save, recall, diff), through its API",
                              UsesServer, DefineShow};
