// The routes of the server's memory: the audit trail, the history of writes
// with revert, the shows, and a backup and restore of the database.
#include "server/store/StoreRoutes.h"

#include "labels/model/LabelSetFile.h"
#include "labels/model/Settings.h"
#include "platform/CodePage.h"
#include "platform/Profile.h"
#include "server/JsonViews.h"
#include "server/LabelService.h"
#include "server/RequestBody.h"
#include "server/Routes.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace
{
using nlohmann::json;

constexpr int MaxPage = 1000;           // entries of one page of the audit or the history
constexpr int64_t MaxCsvRows = 1000000; // rows of one CSV export of the audit
constexpr size_t MaxShowName = 100;     // characters of a show's name

// A query parameter as a whole number in [low, high]; false with the error.
bool IntParam(const httplib::Request& http, const char* name, int64_t low, int64_t high, std::optional<int64_t>& value,
              BodyError& error)
{
    // A missing parameter is no error: `value` stays as the caller had it, so an empty optional
    // means the default is to be used.
    if (!http.has_param(name))
        return true;
    const std::string text = http.get_param_value(name);
    size_t used = 0;
    try {
        value = std::stoll(text, &used);
    } catch (...) {
        used = 0;
    }
    // The order matters: when stoll throws, `used` is 0 and differs from the length of any text
    // that is not empty, so `value` is never read while it is unset. A number with something
    // behind it fails the same way: "12x" uses 2 of its 3 characters.
    if (text.empty() || used != text.size() || *value < low || *value > high) {
        error = {400, std::string("\"") + name + "\" must be a whole number from " + std::to_string(low) + " to " +
                          std::to_string(high)};
        return false;
    }
    return true;
}

// Like IntParam, a missing parameter leaves `value` alone and passes; a text that is no time
// empties it and fails with a 400.
bool TimeParam(const httplib::Request& http, const char* name, std::optional<int64_t>& value, BodyError& error)
{
    if (!http.has_param(name))
        return true;
    value = ParseIsoTime(http.get_param_value(name));
    if (!value)
        error = {400, std::string("\"") + name + "\" must be a UTC time as 2026-12-16T20:31:02Z (or a date)"};
    return value.has_value();
}

// Fills `query` from the parameters of the audit's two routes, JSON and CSV, so both filter alike.
// The first bad parameter ends it with its own message; `query` may then be partly filled and is
// not to be used.
bool ParseAuditQuery(const httplib::Request& http, AuditQuery& query, BodyError& error)
{
    std::optional<int64_t> slot, after, before, limit;
    if (!IntParam(http, "slot", 0, 255, slot, error) || !IntParam(http, "after", 0, INT64_MAX, after, error) ||
        !IntParam(http, "before", 1, INT64_MAX, before, error) || !IntParam(http, "limit", 1, MaxPage, limit, error) ||
        !TimeParam(http, "since", query.sinceMs, error) || !TimeParam(http, "until", query.untilMs, error))
        return false;
    const std::string order = http.has_param("order") ? http.get_param_value("order") : "oldest";
    if (order != "oldest" && order != "newest") {
        error = {400, "\"order\" is oldest or newest"};
        return false;
    }
    if (slot)
        query.slot = int(*slot);
    // The defaults shut nothing out: ids after 0 and, below, before INT64_MAX.
    query.afterId = after.value_or(0);
    // `before` pages backwards, so giving it selects the newest first whatever `order` says.
    query.newestFirst = order == "newest" || before;
    query.beforeId = before.value_or(INT64_MAX);
    query.limit = int(limit.value_or(100));
    if (http.has_param("origin"))
        query.origin = http.get_param_value("origin");
    return true;
}

// Null when there was no value at all; when only one half is known, an object with null for the
// other, so a reader can tell a missing colour from a missing label.
json LabelValueJson(const std::optional<std::string>& text, const std::optional<uint32_t>& colour)
{
    if (!text && !colour)
        return nullptr;
    json value = json::object();
    value["text"] = text ? json(*text) : json(nullptr);
    value["colour"] = colour ? json(ColourText(*colour)) : json(nullptr);
    return value;
}

json AuditJson(const AuditEntry& entry)
{
    json row = {{"id", entry.id},
                {"time", IsoTimeMs(entry.timeMs)},
                {"origin", entry.origin},
                {"client", entry.client},
                {"token", entry.token}};
    // An entry without a slot is a change of the style: its texts hold JSON and are sent as
    // objects, not as strings. The `false` given to parse turns its exceptions off, so a text that
    // does not parse cannot throw out of the handler.
    if (entry.slot) {
        row["slot"] = *entry.slot;
        row["source"] = SourceCaption(*entry.slot);
        row["before"] = LabelValueJson(entry.beforeText, entry.beforeColour);
        row["after"] = LabelValueJson(entry.afterText, entry.afterColour);
    } else {
        row["slot"] = nullptr;
        row["before"] = entry.beforeText ? json::parse(*entry.beforeText, nullptr, false) : json(nullptr);
        row["after"] = entry.afterText ? json::parse(*entry.afterText, nullptr, false) : json(nullptr);
    }
    return row;
}

// A field is quoted only when it holds a comma, a quote or a line break, and quotes inside are
// doubled: a,"b" becomes "a,""b""". Other texts go out unchanged.
std::string CsvField(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

json SlotLabelJson(const SlotLabel& label)
{
    return {{"slot", label.slot},
            {"source", SourceCaption(label.slot)},
            {"text", label.text},
            {"colour", ColourText(label.colour)}};
}

// The list of writes leaves `withLabels` off and gives only the slots each write changed; a single
// write is given with every label, which is also what a revert would set.
json WriteRecordJson(const WriteRecord& write, bool withLabels)
{
    json slots = json::array();
    // `before` keeps its object even when the record was erased: its text is then null, while the
    // colour is still given.
    for (const WriteRecord::Slot& slot : write.slots)
        slots.push_back({{"slot", slot.slot},
                         {"source", SourceCaption(slot.slot)},
                         {"before",
                          {{"text", slot.beforeText ? json(*slot.beforeText) : json(nullptr)},
                           {"colour", ColourText(slot.beforeColour)}}},
                         {"after", {{"text", slot.afterText}, {"colour", ColourText(slot.afterColour)}}}});
    json row = {
        {"id", write.id},           {"time", IsoTimeMs(write.timeMs)}, {"mode", write.mode}, {"outcome", write.outcome},
        {"message", write.message}, {"summary", write.summary},        {"slots", slots}};
    if (withLabels) {
        json labels = json::array();
        for (const SlotLabel& label : write.labels)
            labels.push_back(SlotLabelJson(label));
        row["labels"] = labels;
    }
    return row;
}

// The list and the answers to changes carry `withStyle` alone; the labels and the style itself
// come only with `withLabels`, so a list stays small however many slots a show has.
json ShowJson(const Show& show, bool withLabels)
{
    json row = {{"id", show.id},
                {"name", show.name},
                {"saved", IsoTimeMs(show.savedMs)},
                {"withStyle", show.style.has_value()}};
    if (withLabels) {
        json labels = json::array();
        for (const SlotLabel& label : show.labels)
            labels.push_back(SlotLabelJson(label));
        row["labels"] = labels;
        row["style"] = show.style ? json::parse(*show.style, nullptr, false) : json(nullptr);
    }
    return row;
}

// The id of the path's group: a positive decimal number, else 404.
bool ParseId(const std::string& text, int64_t& id, BodyError& error)
{
    id = 0;
    // Eighteen digits are at most 999999999999999999, which fits an int64_t, so stoll below cannot
    // overflow. A leading 0 is refused, which shuts out 0 itself and second spellings such as 007.
    // That the text is digits only is left to the route's pattern ([0-9]+); stoll would throw on
    // letters.
    if (text.empty() || text.size() > 18 || text[0] == '0') {
        error = {404, "no such entry"};
        return false;
    }
    id = std::stoll(text);
    return true;
}

// The write the path's number names; none, with the answer sent, when the
// number is bad or the history has no such write.
std::optional<WriteRecord> FindWrite(ServerStore& store, const ApiRequest& request, httplib::Response& response)
{
    int64_t id = 0;
    BodyError error;
    if (!ParseId(request.params[0], id, error)) {
        SendError(response, error);
        return std::nullopt;
    }
    // An id that is well formed may still name nothing, for instance a write the retention has
    // removed, so this second 404 names the number asked for.
    std::optional<WriteRecord> write = store.Write(id);
    if (!write)
        SendError(response, 404, "no write " + request.params[0] + " in the history");
    return write;
}

// Takes the name out of a request's object and looks at no other key; each caller refuses the
// extra keys it does not take.
bool ParseShowName(const json& body, std::string& name, BodyError& error)
{
    const auto found = body.find("name");
    if (found == body.end() || !found->is_string()) {
        error = {400, "\"name\" (a string) is needed"};
        return false;
    }
    name = found->get<std::string>();
    std::string why;
    // The length is counted on the decoded text, not in bytes, so a name in accented letters may
    // take more than MaxShowName bytes. `why` is filled only by CheckLabelText, which runs last; a
    // name of the wrong length therefore gets the message without the part in brackets.
    if (name.empty() || DecodeUtf8(name).size() > MaxShowName || !CheckLabelText(name, why)) {
        error = {400, "a show's name holds 1 to " + std::to_string(MaxShowName) +
                          " characters of UTF-8 and no control character" + (why.empty() ? "" : " (" + why + ")")};
        return false;
    }
    return true;
}

// Copies the text and colour of every slot in SlotBindings out of the model, and the style's JSON
// when `style` is given. All of it is taken inside one Read, and the caller works on plain values
// afterwards.
std::vector<SlotLabel> CurrentLabels(LabelModel& model, std::string* style = nullptr)
{
    std::vector<SlotLabel> labels;
    model.Read([&](LabelDocument& document, const FlashContents&) {
        for (const SlotBinding& binding : SlotBindings)
            labels.push_back(
                {binding.Slot, document.Labels().Text(binding.Slot), document.Labels().Colour(binding.Slot)});
        if (style)
            *style = JsonText(StyleJson(document.Labels().Style()));
    });
    return labels;
}

// The labels (and the style) set in one batch as `source` made them, then a
// write of what changed: 202 with the number of labels changed and the
// write (null when the device did not take it: what changed stays pending).
void ApplyAndWrite(LabelService& service, const ApiRequest& request, const std::vector<SlotLabel>& labels,
                   const std::optional<std::string>& styleJson, const std::string& origin, httplib::Response& response)
{
    std::optional<LabelStyle> style;
    if (styleJson) {
        LabelStyle parsed;
        // The parse below starts from the style in use, which ParseStyleChange is given to change,
        // rather than from a default one.
        service.Model().Read(
            [&](LabelDocument& document, const FlashContents&) { parsed = document.Labels().Style(); });
        BodyError error;
        const json object = json::parse(*styleJson, nullptr, false);
        // A text that did not parse is no object either, so this one check covers broken JSON as
        // well. Nothing has been changed yet when the 409 goes out.
        if (!object.is_object() || !ParseStyleChange(object, service.Faces(), parsed, error))
            return SendError(response, 409, "the saved style cannot be used here: " + error.message);
        std::string unsaved;
        // The settings are saved before the labels are touched: if that fails, the request ends
        // with the model as it was.
        if (!SaveStoredSettings(StoredOf(parsed, service.Faces()), &unsaved))
            return SendError(response, 500, "the style is not changed: " + unsaved);
        style = parsed;
    }
    const ChangeSource source = SourceOf(request, origin);
    int changed = 0;
    std::string failure;
    const bool committed = service.Model().Edit(
        [&](LabelDocument& document, const FlashContents&) {
            LabelSet::Batch batch(document.Labels());
            if (style)
                document.Labels().SetStyle(*style, request.origin);
            for (const SlotLabel& label : labels) {
                // Two statements on purpose: joined with || in one, a changed text would keep
                // SetColour from being called. A label whose text and colour both change still
                // counts once.
                const bool text = document.Labels().SetText(label.slot, label.text, request.origin);
                const bool colour = document.Labels().SetColour(label.slot, label.colour, request.origin);
                changed += text || colour ? 1 : 0;
            }
        },
        &source, &failure);
    // Without a commit no write is asked for, so the flash does not get labels the store failed to
    // keep.
    if (!committed)
        return SendError(response, 500, failure);
    json answer = {{"changed", changed}, {"write", nullptr}};
    WriteStatus accepted;
    // The labels are committed by now, so a refusal does not undo them or fail the request: the
    // answer stays 202, with `write` null and the reason in `writeRefused`.
    const Refusal refusal = service.Device().Write(WriteMode::Changed, accepted, true, request.who.name);
    if (refusal == Refusal::None) {
        answer["write"] = WriteJson(accepted);
    } else {
        // SendRefusal writes a whole response; it goes into a spare one, and only the message is
        // taken from its body. value() throws on anything but an object, so that body has to
        // remain a JSON object with its text under "error".
        httplib::Response refused;
        SendRefusal(refused, refusal, service.Device().Device());
        answer["writeRefused"] = json::parse(refused.body, nullptr, false).value("error", "");
    }
    SendJson(response, 202, answer);
}

// The label-set file of `labels`.
std::string LabelFileOf(const std::vector<SlotLabel>& labels)
{
    // FormatLabelSetFile takes a LabelSet, so the labels go into a fresh one first; a slot that
    // `labels` lacks keeps what a new set holds for it.
    LabelSet set;
    for (const SlotLabel& label : labels) {
        set.SetText(label.slot, label.text, EditOrigin::File);
        set.SetColour(label.slot, label.colour, EditOrigin::File);
    }
    return FormatLabelSetFile(set, false);
}

// The rows of a label-set file over `labels`; false with the answer sent.
bool ApplyLabelFile(const std::string& body, std::vector<SlotLabel>& labels, json& warnings,
                    httplib::Response& response)
{
    std::vector<LabelRow> rows;
    LabelFileProblem problem;
    std::vector<LabelFileProblem> problems;
    // `problem` is what makes the whole file unusable and is answered with its line; `problems`
    // are the lesser ones, which let the file through and go back to the client as warnings.
    if (!ParseLabelSetFile(body, rows, problem, problems)) {
        SendError(response, 400, problem.Text(), {{"line", problem.line}});
        return false;
    }
    // Every row is checked before any is applied, so a bad text in the last row leaves `labels` as
    // the caller gave them.
    for (const LabelRow& row : rows) {
        std::string why;
        if (!CheckLabelText(row.text, why)) {
            SendError(response, 400, LabelFileProblem{row.line, why}.Text(), {{"line", row.line}});
            return false;
        }
    }
    // The rows are applied to a scratch set that starts as `labels`, so a slot the file does not
    // name keeps its value. Reading back goes over `labels`, which means a slot absent from it is
    // not added by the file.
    LabelSet set;
    for (const SlotLabel& label : labels) {
        set.SetText(label.slot, label.text, EditOrigin::File);
        set.SetColour(label.slot, label.colour, EditOrigin::File);
    }
    ApplyRows(rows, set, EditOrigin::File);
    for (SlotLabel& label : labels) {
        label.text = set.Text(label.slot);
        label.colour = set.Colour(label.slot);
    }
    // An array even when there are no warnings: saveNew tells a request with a file from one
    // without by this being null or not.
    warnings = json::array();
    for (const LabelFileProblem& warning : problems)
        warnings.push_back(warning.Text());
    return true;
}

void SendShowConflict(httplib::Response& response, bool conflict, const std::string& why)
{
    // On a conflict the store's reason is the whole message, as the client can act on it; any
    // other failure is the server's, hence 500 and the words before it.
    SendError(response, conflict ? 409 : 500, conflict ? why : "the show could not be stored: " + why);
}
} // namespace

ChangeSource SourceOf(const ApiRequest& request, const std::string& origin)
{
    ChangeSource source;
    // A named origin ("show", "revert") wins; with an empty one, the request's own origin decides
    // between "web" and "api".
    source.origin = !origin.empty() ? origin : request.origin == EditOrigin::Web ? "web" : "api";
    source.client = request.http.remote_addr;
    source.token = request.who.name;
    return source;
}

void AddStoreRoutes(Router& router, LabelService& service)
{
    // A server without a store gets none of these routes. With one, the handlers keep `store`,
    // `service` and `model` by pointer or reference, so these have to outlive the router; the
    // helper lambdas below are locals and are therefore captured by copy.
    ServerStore* store = service.Store();
    if (!store)
        return;
    LabelModel& model = service.Model();
    // The list of shows, as GET gives it, to every page after each change of it.
    const auto publishShows = [store, &service]() {
        json rows = json::array();
        for (const Show& show : store->Shows())
            rows.push_back(ShowJson(show, false));
        service.Events().Publish("shows", JsonText({{"shows", rows}}));
    };
    // A new show stored and answered 201 (with the file's `warnings` when
    // given), or refused.
    const auto saveNew = [store, publishShows](Show& show, const json& warnings, httplib::Response& response) {
        bool conflict = false;
        std::string why;
        show.id = store->SaveShow(show, conflict, why);
        // An id of 0 is the store's sign that nothing was saved; `conflict` then tells which of
        // the two refusals it was. The pages hear of the new show only past this point.
        if (!show.id)
            return SendShowConflict(response, conflict, why);
        publishShows();
        json answer = ShowJson(*store->FindShow(show.id), false);
        if (!warnings.is_null())
            answer["warnings"] = warnings;
        SendJson(response, 201, answer);
    };

    router.Add(Role::Viewer, "GET", "/api/v1/audit", [store](const ApiRequest& request, httplib::Response& response) {
        AuditQuery query;
        BodyError error;
        if (!ParseAuditQuery(request.http, query, error))
            return SendError(response, error);
        const std::vector<AuditEntry> entries = store->Audit(query);
        json rows = json::array();
        for (const AuditEntry& entry : entries)
            rows.push_back(AuditJson(entry));
        // A full page may have more behind it, so `next` gives its last id for the following
        // request. With limit 100 and exactly 100 entries left, that request finds an empty page
        // and `next` null. The limit is at least 1, so back() is not called on an empty list.
        const bool full = int(entries.size()) == query.limit;
        SendJson(response, 200, {{"entries", rows}, {"next", full ? json(entries.back().id) : json(nullptr)}});
    });

    router.Add(
        Role::Viewer, "GET", R"(/api/v1/audit\.csv)", [store](const ApiRequest& request, httplib::Response& response) {
            AuditQuery query;
            BodyError error;
            if (!ParseAuditQuery(request.http, query, error))
                return SendError(response, error);
            std::string csv =
                "id,time,slot,source,before_text,before_colour,after_text,after_colour,origin,client,token\r\n";
            // A `limit` in the request is checked with the other parameters but has no effect
            // here: it is replaced by the size of the pages the export is read in.
            query.limit = MaxPage;
            for (int64_t rows = 0; rows < MaxCsvRows;) {
                const std::vector<AuditEntry> entries = store->Audit(query);
                for (const AuditEntry& e : entries) {
                    const auto colour = [](const std::optional<uint32_t>& c) { return c ? ColourText(*c) : ""; };
                    // A style entry has no slot: ",style" leaves the slot's field empty and puts
                    // "style" into the source's, so each row keeps its eleven fields. Numbers,
                    // times and colours go in as they are; free texts pass through CsvField.
                    csv += std::to_string(e.id) + "," + IsoTimeMs(e.timeMs) + "," +
                           (e.slot ? std::to_string(*e.slot) + "," + CsvField(SourceCaption(*e.slot)) : ",style") +
                           "," + CsvField(e.beforeText.value_or("")) + "," + colour(e.beforeColour) + "," +
                           CsvField(e.afterText.value_or("")) + "," + colour(e.afterColour) + "," + CsvField(e.origin) +
                           "," + CsvField(e.client) + "," + CsvField(e.token) + "\r\n";
                }
                rows += int64_t(entries.size());
                if (int(entries.size()) < query.limit)
                    break;
                query.afterId = entries.back().id;
            }
            response.status = 200;
            response.set_header("Content-Disposition", "attachment; filename=\"audit.csv\"");
            response.set_content(csv, "text/csv; charset=utf-8");
        });

    router.Add(Role::Viewer, "GET", "/api/v1/history", [store](const ApiRequest& request, httplib::Response& response) {
        std::optional<int64_t> before, limit;
        BodyError error;
        if (!IntParam(request.http, "before", 0, INT64_MAX, before, error) ||
            !IntParam(request.http, "limit", 1, MaxPage, limit, error))
            return SendError(response, error);
        // A missing `before` goes to the store as 0, a value the parameter may also have. The
        // default of 50 stands here and again in the test for a full page below: the two must stay
        // equal, or `next` is wrong for requests without a limit.
        const std::vector<WriteRecord> writes = store->Writes(before.value_or(0), int(limit.value_or(50)));
        json rows = json::array();
        for (const WriteRecord& write : writes)
            rows.push_back(WriteRecordJson(write, false));
        const bool full = int(writes.size()) == limit.value_or(50);
        SendJson(response, 200, {{"writes", rows}, {"next", full ? json(writes.back().id) : json(nullptr)}});
    });

    router.Add(Role::Viewer, "GET", R"(/api/v1/history/([0-9]+))",
               [store](const ApiRequest& request, httplib::Response& response) {
                   // When there is no such write FindWrite has sent the answer already, so nothing
                   // is left to do; the revert below relies on the same.
                   if (const std::optional<WriteRecord> write = FindWrite(*store, request, response))
                       SendJson(response, 200, WriteRecordJson(*write, true));
               });

    router.Add(Role::Operator, "POST", R"(/api/v1/history/([0-9]+)/revert)",
               [store, &service](const ApiRequest& request, httplib::Response& response) {
                   // `labels` holds every label as that write left them, so reverting to write 7
                   // brings back the state after write 7, not the one before it. No style is
                   // passed, and the one in use stays.
                   if (const std::optional<WriteRecord> write = FindWrite(*store, request, response))
                       ApplyAndWrite(service, request, write->labels, std::nullopt, "revert", response);
               });

    router.Add(Role::Viewer, "GET", "/api/v1/shows", [store](const ApiRequest&, httplib::Response& response) {
        json rows = json::array();
        for (const Show& show : store->Shows())
            rows.push_back(ShowJson(show, false));
        SendJson(response, 200, {{"shows", rows}});
    });

    router.Add(Role::Operator, "POST", "/api/v1/shows",
               [&model, saveNew](const ApiRequest& request, httplib::Response& response) {
                   BodyError error;
                   json body;
                   Show show;
                   if (!ParseJsonObject(request.body, body, error) || !ParseShowName(body, show.name, error))
                       return SendError(response, error);
                   // Keys are refused rather than ignored, so a misspelt one does not quietly save
                   // something else than was meant. A "style" that is not true or false falls
                   // under the same message.
                   for (const auto& [key, value] : body.items())
                       if (key != "name" && (key != "style" || !value.is_boolean()))
                           return SendError(response, 400,
                                            "a show takes \"name\" and \"style\" (true or false), not \"" + key + "\"");
                   std::string style;
                   show.labels = CurrentLabels(model, &style);
                   // The loop above let only a boolean "style" through, so value() cannot throw on
                   // its type. Holding a style has a consequence: the show can then be recalled by
                   // an admin only.
                   if (body.value("style", false))
                       show.style = style;
                   saveNew(show, nullptr, response);
               });

    router.Add(Role::Operator, "POST", R"(/api/v1/shows\.csv)",
               [&model, saveNew](const ApiRequest& request, httplib::Response& response) {
                   BodyError error;
                   Show show;
                   // A missing parameter reads as an empty string, which ParseShowName refuses
                   // like any empty name. The name comes in the query because the body is the
                   // file.
                   if (!ParseShowName({{"name", request.http.get_param_value("name")}}, show.name, error))
                       return SendError(response, error);
                   // The file is laid over the labels as they stand, so a file with two rows still
                   // makes a show of every slot: the two from the file, the rest as they are now.
                   // No style is saved with it.
                   show.labels = CurrentLabels(model);
                   json warnings;
                   if (!ApplyLabelFile(request.body, show.labels, warnings, response))
                       return;
                   saveNew(show, warnings, response);
               });

    // The routes below append to this pattern, which keeps the id as the first group and so as
    // params[0] in each of them.
    const std::string showPath = R"(/api/v1/shows/([0-9]+))";
    // The counterpart of FindWrite for shows: an empty result means the 404 is already sent, and
    // the caller has to return without answering again.
    const auto findShow = [store](const ApiRequest& request, httplib::Response& response) -> std::optional<Show> {
        int64_t id = 0;
        BodyError error;
        if (!ParseId(request.params[0], id, error)) {
            SendError(response, error);
            return std::nullopt;
        }
        std::optional<Show> show = store->FindShow(id);
        if (!show)
            SendError(response, 404, "no show " + request.params[0]);
        return show;
    };

    router.Add(Role::Viewer, "GET", showPath, [findShow](const ApiRequest& request, httplib::Response& response) {
        if (const std::optional<Show> show = findShow(request, response))
            SendJson(response, 200, ShowJson(*show, true));
    });

    router.Add(Role::Operator, "PATCH", showPath,
               [store, findShow, publishShows](const ApiRequest& request, httplib::Response& response) {
                   std::optional<Show> show = findShow(request, response);
                   if (!show)
                       return;
                   BodyError error;
                   json body;
                   // The name goes straight into the fetched copy, and the labels, the style and
                   // the time of saving go back to the store as they were read. On an error only
                   // the copy is altered.
                   if (!ParseJsonObject(request.body, body, error) || !ParseShowName(body, show->name, error))
                       return SendError(response, error);
                   // ParseShowName has found "name" by now, so a size of 1 means there is nothing
                   // else in the object.
                   if (body.size() != 1)
                       return SendError(response, 400, "a show's change takes \"name\" alone");
                   bool conflict = false;
                   std::string why;
                   if (!store->UpdateShow(*show, conflict, why))
                       return SendShowConflict(response, conflict, why);
                   publishShows();
                   SendJson(response, 200, ShowJson(*show, false));
               });

    router.Add(Role::Operator, "DELETE", showPath,
               [store, findShow, publishShows](const ApiRequest& request, httplib::Response& response) {
                   // Looked up first so that an unknown id is answered with 404; the 204 for a
                   // deleted show has no body.
                   if (const std::optional<Show> show = findShow(request, response)) {
                       store->DeleteShow(show->id);
                       publishShows();
                       response.status = 204;
                   }
               });

    router.Add(Role::Operator, "POST", showPath + "/recall",
               [findShow, &service](const ApiRequest& request, httplib::Response& response) {
                   const std::optional<Show> show = findShow(request, response);
                   if (!show)
                       return;
                   // The style is the admin's: a show that holds one is recalled by an admin.
                   if (show->style && request.who.role < Role::Admin)
                       return SendError(response, 403,
                                        "this show holds a style: recalling it needs the admin role; the token \"" +
                                            request.who.name + "\" is " + RoleName(request.who.role),
                                        {{"role", "admin"}});
                   // A show without a style passes an empty optional, and the recall then sets
                   // labels only.
                   ApplyAndWrite(service, request, show->labels, show->style, "show", response);
               });

    router.Add(Role::Viewer, "GET", showPath + R"(\.csv)",
               [findShow](const ApiRequest& request, httplib::Response& response) {
                   const std::optional<Show> show = findShow(request, response);
                   if (!show)
                       return;
                   response.status = 200;
                   // Named by its number: digits need no escaping inside the header's quotes,
                   // while a show's name may hold a quote.
                   response.set_header("Content-Disposition",
                                       "attachment; filename=\"show-" + std::to_string(show->id) + ".csv\"");
                   response.set_content(LabelFileOf(show->labels), "text/csv; charset=utf-8");
               });

    router.Add(Role::Operator, "PUT", showPath + R"(\.csv)",
               [store, findShow, publishShows](const ApiRequest& request, httplib::Response& response) {
                   std::optional<Show> show = findShow(request, response);
                   if (!show)
                       return;
                   json warnings;
                   // Unlike a new show from a file, the rows go over the show's own labels, not
                   // the current ones: slots the file leaves out keep what was saved. A style the
                   // show holds stays with it.
                   if (!ApplyLabelFile(request.body, show->labels, warnings, response))
                       return;
                   // New contents count as a new saving; a rename through PATCH leaves this time
                   // alone.
                   show->savedMs = NowMs();
                   bool conflict = false;
                   std::string why;
                   if (!store->UpdateShow(*show, conflict, why))
                       return SendShowConflict(response, conflict, why);
                   publishShows();
                   json answer = ShowJson(*show, false);
                   answer["warnings"] = warnings;
                   SendJson(response, 200, answer);
               });

    // Slot by slot, where the show, the labels as they stand and the flash
    // are not all alike.
    router.Add(Role::Viewer, "GET", showPath + "/diff",
               [findShow, &model](const ApiRequest& request, httplib::Response& response) {
                   const std::optional<Show> show = findShow(request, response);
                   if (!show)
                       return;
                   json slots = json::array();
                   model.Read([&](LabelDocument& document, const FlashContents& known) {
                       for (const SlotLabel& label : show->labels) {
                           const LabelSet& labels = document.Labels();
                           const std::string text = labels.Text(label.slot);
                           const uint32_t colour = labels.Colour(label.slot);
                           const json state = LabelJson(document, known, label.slot)["state"];
                           // Two comparisons meet here: the show with the current labels, and,
                           // through `state`, the current labels with the flash. A slot is left
                           // out only when both agree; one that matches the show but is not yet
                           // "written" is listed with showDiffers false.
                           const bool showDiffers = label.text != text || label.colour != colour;
                           if (!showDiffers && state == "written")
                               continue;
                           slots.push_back({{"slot", label.slot},
                                            {"source", SourceCaption(label.slot)},
                                            {"show", {{"text", label.text}, {"colour", ColourText(label.colour)}}},
                                            {"current", {{"text", text}, {"colour", ColourText(colour)}}},
                                            {"flash", state},
                                            {"showDiffers", showDiffers}});
                       }
                   });
                   SendJson(response, 200, {{"id", show->id}, {"name", show->name}, {"slots", slots}});
               });

    // A consistent copy of the database, made while the server runs.
    router.Add(Role::Admin, "GET", "/api/v1/backup", [store](const ApiRequest&, httplib::Response& response) {
        // Shared by all requests and atomic, so two downloads at the same time get different
        // files; the process id keeps them apart from another process's. The first for a store at
        // x.db in process 4711 is x.db.download-4711-1.
        static std::atomic<uint64_t> downloads{0};
        const std::string file =
            store->Path() + ".download-" + std::to_string(::getpid()) + "-" + std::to_string(++downloads);
        std::string why;
        if (!store->Backup(file, why)) {
            // A failed backup may have left part of a file behind.
            std::remove(file.c_str());
            return SendError(response, 500, "the backup failed: " + why);
        }
        std::ifstream in(file, std::ios::binary);
        std::ostringstream bytes;
        // The copy is read into memory whole, so the file can be removed before the response is
        // sent.
        bytes << in.rdbuf();
        std::remove(file.c_str());
        response.status = 200;
        response.set_header("Content-Disposition", "attachment; filename=\"panelmark.db\"");
        response.set_content(bytes.str(), "application/vnd.sqlite3");
    });

    // The database replaced by a backup's file: 200 with what was restored.
    router.Add(Role::Admin, "PUT", "/api/v1/restore",
               [store, &service](const ApiRequest& request, httplib::Response& response) {
                   const std::string type = request.http.get_header_value("Content-Type");
                   // Parameters after the media type are cut off: "application/octet-stream; x=1"
                   // is taken as "application/octet-stream". Without a semicolon find gives npos,
                   // and substr takes the whole text.
                   const std::string media = type.substr(0, type.find(';'));
                   if (media != "application/vnd.sqlite3" && media != "application/x-sqlite3" &&
                       media != "application/octet-stream")
                       return SendError(response, 415,
                                        "a restore takes a database file as GET /api/v1/backup gives it, sent as "
                                        "application/vnd.sqlite3 (or application/octet-stream)");
                   if (request.body.empty())
                       return SendError(response, 400, "the body is empty: send the database file");
                   static std::atomic<uint64_t> uploads{0};
                   const std::string file =
                       store->Path() + ".upload-" + std::to_string(::getpid()) + "-" + std::to_string(++uploads);
                   {
                       // The inner block closes the stream before RestoreStore opens the file by
                       // its name.
                       std::ofstream out(file, std::ios::binary | std::ios::trunc);
                       out.write(request.body.data(), std::streamsize(request.body.size()));
                       // write() may only fill the stream's buffer; the flush brings out an error
                       // such as a full disk while the request can still be refused with the
                       // database untouched.
                       if (!out.flush()) {
                           std::remove(file.c_str());
                           return SendError(response, 500, "the file could not be kept for the restore");
                       }
                   }
                   const RestoreOutcome outcome = service.RestoreStore(file);
                   // Removed whether the restore succeeded or not, so RestoreStore has to be
                   // finished with the file when it returns.
                   std::remove(file.c_str());
                   if (outcome.status != 200)
                       return SendError(response, outcome.status, outcome.why);
                   // `migrated` is true when the file's schema was older than StoreSchemaVersion.
                   // `kept` is cut down to the file's name, so the answer does not show the
                   // server's directories.
                   SendJson(response, 200,
                            {{"restored",
                              {{"schema", outcome.schema},
                               {"migrated", outcome.schema < StoreSchemaVersion},
                               {"labels", outcome.labels},
                               {"pending", outcome.pending},
                               {"shows", outcome.shows},
                               {"writes", outcome.writes},
                               {"audit", outcome.audit}}},
                             {"kept", std::filesystem::path(outcome.kept).filename().string()}});
               });
}
