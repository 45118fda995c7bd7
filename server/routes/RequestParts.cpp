/*
 * Reads the parts of a request that several routes share, and checks them before a handler acts on
 * them. The small readers return false with a BodyError for the caller to send, while
 * ReadLabelFile sends its 400 itself, so its caller has only to return. What they hand back is
 * meant for use after true alone.
 */
#include "server/routes/RequestParts.h"

ChangeSource SourceOf(const ApiRequest& request, const std::string& origin)
{
    ChangeSource source;
    source.origin = !origin.empty() ? origin : request.origin == EditOrigin::Web ? "web" : "api";
    source.client = request.http.remote_addr;
    source.token = request.who.name;
    return source;
}

bool WantsBitmaps(const ApiRequest& request, bool& wanted, BodyError& error)
{
    const std::string value = request.http.has_param("bitmap") ? request.http.get_param_value("bitmap") : "0";
    if (value != "0" && value != "1") {
        error = {FailureKind::Refused, "\"bitmap\" must be 0 or 1"};
        return false;
    }
    wanted = value == "1";
    return true;
}

bool IntParam(const httplib::Request& http, const char* name, int64_t low, int64_t high, std::optional<int64_t>& value,
              BodyError& error)
{
    // A missing parameter leaves `value` untouched, so a default the caller put there stands.
    if (!http.has_param(name))
        return true;
    const std::string text = http.get_param_value(name);
    size_t used = 0;
    try {
        value = std::stoll(text, &used);
    } catch (...) {
        used = 0;
    }
    // The order of the tests matters: after a throw `value` may be empty, but then `used` is 0 and
    // the test ends before `*value`. "12x" gives `used` 2 of 3 and is refused.
    if (text.empty() || used != text.size() || *value < low || *value > high) {
        error = {FailureKind::Refused, std::string("\"") + name + "\" must be a whole number from " +
                                           std::to_string(low) + " to " + std::to_string(high)};
        return false;
    }
    return true;
}

bool ParseId(const std::string& text, int64_t& id, BodyError& error)
{
    id = 0;
    // Eighteen digits always fit an int64_t, so stoll cannot overflow; refusing a leading zero
    // rules out 0 as well. That the text is all digits is left to the {id} placeholder.
    if (text.empty() || text.size() > 18 || text[0] == '0') {
        error = {FailureKind::NotFound, "no such entry"};
        return false;
    }
    id = std::stoll(text);
    return true;
}

bool ReadLabelFile(const ApiRequest& request, bool sayOneLine, std::vector<LabelRow>& rows, nlohmann::json& warnings,
                   httplib::Response& response)
{
    LabelFileProblem problem;
    std::vector<LabelFileProblem> problems;
    if (!ParseLabelSetFile(request.body, rows, problem, problems)) {
        std::string text = problem.Text();
        // `curl -d @show.csv` drops the file's line ends: every row arrives as one line.
        if (sayOneLine && request.body.find('\n') == std::string::npos && request.body.size() > 40)
            text += " (the file arrived as one line: send it with curl --data-binary @FILE, which keeps its "
                    "line ends; -d drops them)";
        SendError(response, 400, text, {{"line", problem.line}});
        return false;
    }
    for (const LabelRow& row : rows) {
        std::string why;
        if (!CheckLabelText(row.text, why)) {
            SendError(response, 400, LabelFileProblem{row.line, why}.Text(), {{"line", row.line}});
            return false;
        }
    }
    // An array even when there are no warnings: the show routes leave "warnings" out of an answer
    // only for null.
    warnings = nlohmann::json::array();
    for (const LabelFileProblem& warning : problems)
        warnings.push_back(warning.Text());
    return true;
}
