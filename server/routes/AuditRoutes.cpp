/*
 * Answers queries on the audit trail as a JSON page or as a CSV download. Both handlers first run
 * ParseAuditQuery, which turns the URL's parameters into an AuditQuery or into an error that ends
 * the request. GetAudit then asks the store for one page and gives the id to go on from, while
 * GetAuditFile asks for page after page and puts the rows into one string. An entry without a slot
 * is a change of the style, and both forms write it differently from a label's.
 */
#include "server/routes/AuditRoutes.h"

#include "labels/model/LabelSetFile.h"
#include "platform/Csv.h"
#include "server/routes/RequestParts.h"

namespace
{
using nlohmann::json;

// Checked before each page and not within one, so an export can pass it by less than a page: at
// 999999 rows one more page is still fetched.
constexpr int64_t MaxCsvRows = 1000000; // rows of one CSV export of the audit

// A missing parameter is fine and leaves value as it was. False comes back only together with a
// filled error, so the caller can return at once.
bool TimeParam(const httplib::Request& http, const char* name, std::optional<int64_t>& value, BodyError& error)
{
    if (!http.has_param(name))
        return true;
    value = ParseIsoTime(http.get_param_value(name));
    if (!value)
        error = {FailureKind::Refused,
                 std::string("\"") + name + "\" must be a UTC time as 2026-12-16T20:31:02Z (or a date)"};
    return value.has_value();
}

bool ParseAuditQuery(const httplib::Request& http, AuditQuery& query, BodyError& error)
{
    std::optional<int64_t> slot, after, before, limit;
    // The chain stops at the first bad parameter, so error describes that one and a later check
    // does not overwrite it.
    if (!IntParam(http, "slot", 0, 255, slot, error) || !IntParam(http, "after", 0, INT64_MAX, after, error) ||
        !IntParam(http, "before", 1, INT64_MAX, before, error) || !IntParam(http, "limit", 1, MaxPage, limit, error) ||
        !TimeParam(http, "since", query.sinceMs, error) || !TimeParam(http, "until", query.untilMs, error))
        return false;
    const std::string order = http.has_param("order") ? http.get_param_value("order") : "oldest";
    if (order != "oldest" && order != "newest") {
        error = {FailureKind::Refused, "\"order\" is oldest or newest"};
        return false;
    }
    if (slot)
        query.slot = int(*slot);
    query.afterId = after.value_or(0);
    // Giving "before" turns newest first on by itself, whatever "order" says.
    query.newestFirst = order == "newest" || before;
    query.beforeId = before.value_or(INT64_MAX);
    query.limit = int(limit.value_or(100));
    if (http.has_param("origin"))
        query.origin = http.get_param_value("origin");
    return true;
}

json LabelValueJson(const std::optional<std::string>& text, const std::optional<uint32_t>& colour)
{
    // Null stands for no value at all. When only one of the two is there, the object still has
    // both keys and the other one is null.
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
    if (entry.slot) {
        row["slot"] = *entry.slot;
        row["source"] = SourceCaption(*entry.slot);
        row["before"] = LabelValueJson(entry.beforeText, entry.beforeColour);
        row["after"] = LabelValueJson(entry.afterText, entry.afterColour);
    } else {
        // Without a slot the texts hold the style as JSON, which is parsed so that it goes into
        // the answer as an object and not as a quoted string.
        row["slot"] = nullptr;
        row["before"] = entry.beforeText ? json::parse(*entry.beforeText, nullptr, false) : json(nullptr);
        row["after"] = entry.afterText ? json::parse(*entry.afterText, nullptr, false) : json(nullptr);
    }
    return row;
}

} // namespace

void GetAudit(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    AuditQuery query;
    BodyError error;
    if (!ParseAuditQuery(request.http, query, error))
        return SendError(response, error);
    const std::vector<AuditEntry> entries = context.Memory().Audit(query);
    json rows = json::array();
    for (const AuditEntry& entry : entries)
        rows.push_back(AuditJson(entry));
    // A full page may have more behind it, so "next" is its last id. With a limit of 100 and
    // exactly 100 entries left, "next" is still given and the page after it is empty. The limit is
    // at least 1, so a full page has a back().
    const bool full = int(entries.size()) == query.limit;
    SendJson(response, 200, {{"entries", rows}, {"next", full ? json(entries.back().id) : json(nullptr)}});
}

void GetAuditFile(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    AuditQuery query;
    BodyError error;
    if (!ParseAuditQuery(request.http, query, error))
        return SendError(response, error);
    std::string csv = "id,time,slot,source,before_text,before_colour,after_text,after_colour,origin,client,token\r\n";
    // Replaces the request's own limit, which here sets only the size of a fetch and not the
    // length of the export.
    query.limit = MaxPage;
    for (int64_t rows = 0; rows < MaxCsvRows;) {
        const std::vector<AuditEntry> entries = context.Memory().Audit(query);
        for (const AuditEntry& e : entries) {
            const auto colour = [](const std::optional<uint32_t>& c) { return c ? ColourText(*c) : ""; };
            // Both cases of the slot fill two columns, which keeps the rest in line with the
            // header: a label gives its number and caption, the style gives an empty slot and
            // "style" as the source.
            csv += std::to_string(e.id) + "," + IsoTimeMs(e.timeMs) + "," +
                   (e.slot ? std::to_string(*e.slot) + "," + CsvField(SourceCaption(*e.slot)) : ",style") + "," +
                   CsvField(e.beforeText.value_or("")) + "," + colour(e.beforeColour) + "," +
                   CsvField(e.afterText.value_or("")) + "," + colour(e.afterColour) + "," + CsvField(e.origin) + "," +
                   CsvField(e.client) + "," + CsvField(e.token) + "\r\n";
        }
        rows += int64_t(entries.size());
        // A page shorter than the limit is the last one. This also covers an empty page, so back()
        // below has an entry.
        if (int(entries.size()) < query.limit)
            break;
        query.afterId = entries.back().id;
    }
    response.status = 200;
    response.set_header("Content-Disposition", "attachment; filename=\"audit.csv\"");
    response.set_content(csv, "text/csv; charset=utf-8");
}
