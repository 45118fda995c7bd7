/*
 * Reads recorded writes from the switcher's part of the database and shows them as a page or one
 * by one, or puts one back. The list is paged by id: each full page names the id to ask from next.
 * Showing one write and reverting to it share the same lookup, which sends the error answer
 * itself, so the handlers just stop when it finds nothing.
 */
#include "server/routes/HistoryRoutes.h"

#include "labels/model/LabelSetFile.h"
#include "server/routes/CommonAnswers.h"
#include "server/routes/RequestParts.h"

namespace
{
using nlohmann::json;

// The list passes false to keep its rows short; only the answer for a single write carries the
// labels.
json WriteRecordJson(const WriteRecord& write, bool withLabels)
{
    // A missing earlier text becomes null, which keeps it apart from a label whose text was empty.
    json slots = json::array();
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

// The write the path's id names; none, with the answer sent, when the id is
// bad or the history has no such write.
std::optional<WriteRecord> FindWrite(const RouteContext& context, const ApiRequest& request,
                                     httplib::Response& response)
{
    return FindById(request, response, "no write " + request.Param("id") + " in the history",
                    [&](int64_t id) { return context.Memory().Write(id); });
}
} // namespace

void GetHistory(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    std::optional<int64_t> before, limit;
    BodyError error;
    if (!IntParam(request.http, "before", 0, INT64_MAX, before, error) ||
        !IntParam(request.http, "limit", 1, MaxPage, limit, error))
        return SendError(response, error);
    // Without parameters this asks for 50 writes with 0 as the starting id.
    const std::vector<WriteRecord> writes = context.Memory().Writes(before.value_or(0), int(limit.value_or(50)));
    json rows = json::array();
    for (const WriteRecord& write : writes)
        rows.push_back(WriteRecordJson(write, false));
    // A page as long as the limit may have more behind it: 50 rows of 50 give the last row's id as
    // "next", 49 give null. The limit is at least 1, so a full page is not empty and back() is
    // valid.
    const bool full = int(writes.size()) == limit.value_or(50);
    SendJson(response, 200, {{"writes", rows}, {"next", full ? json(writes.back().id) : json(nullptr)}});
}

void GetHistoryWrite(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    if (const std::optional<WriteRecord> write = FindWrite(context, request, response))
        SendJson(response, 200, WriteRecordJson(*write, true));
}

void PostRevert(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    // The record's own labels are applied: reverting to write 12 brings back what write 12 left,
    // not what it replaced.
    if (const std::optional<WriteRecord> write = FindWrite(context, request, response))
        ApplyAndWrite(context, request, write->labels, std::nullopt, "revert", response);
}
