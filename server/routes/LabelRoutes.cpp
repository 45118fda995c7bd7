/*
 * Reads and edits labels as JSON, as a CSV file and as pictures. Reads go through the model's Read
 * and edits through its Edit; each handler gathers its answer inside the callback and sends it
 * once the call has returned. An edit is checked in full before the first label changes. The
 * callbacks return nothing, so a refusal leaves them through a captured string, which the handler
 * turns into a 409.
 */
#include "server/routes/LabelRoutes.h"

#include "labels/model/LabelSetFile.h"
#include "labels/render/Picture.h"
#include "server/json/JsonViews.h"
#include "server/json/RequestBody.h"
#include "server/routes/CommonAnswers.h"
#include "server/routes/RequestParts.h"
#include "server/switcher/LabelService.h"

namespace
{
using nlohmann::json;

// The labels of `slots` as the document holds them now (rendered), framed
// where they are cut.
std::vector<LabelTile> TilesOf(const LabelDocument& document, const std::vector<int>& slots)
{
    // The tiles keep the order of `slots`, which is also the order they are handed to the picture
    // in.
    std::vector<LabelTile> tiles;
    for (int slot : slots)
        tiles.push_back(RenderedTile(document, slot));
    return tiles;
}

// Why a hand edit may not give `slot` the text `text`: the label follows a
// router, and the text is not what it holds (empty: it may).
std::string FollowRefusal(const LabelModel& model, const LabelSet& labels, int slot, const std::string& text)
{
    // The same text passes even on a label that follows a router, so a client may send a whole
    // label back with just its colour changed.
    const std::optional<LabelFollow> follow = model.FollowOf(slot);
    if (!follow || labels.Text(slot) == text)
        return {};
    return "label " + std::to_string(slot) + " (" + SourceCaption(slot) + ") follows " + DescribeFollow(*follow) +
           ": its text is the router's; change the route or the name at the router, or take the label out of " +
           FollowMapFileName;
}

// The slots come in the order of the binding table, and so do the labels in the preview.
std::vector<int> AllSlots()
{
    std::vector<int> slots;
    for (const SlotBinding& binding : SlotBindings)
        slots.push_back(binding.Slot);
    return slots;
}
} // namespace

void GetLabels(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    BodyError error;
    bool bitmaps = false;
    if (!WantsBitmaps(request, bitmaps, error))
        return SendError(response, error);
    SendJson(response, 200, AllLabelsJson(context.Unit().Model(), bitmaps));
}

void PatchLabels(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    BodyError error;
    json body;
    std::vector<LabelChange> changes;
    // The order matters: the changes are read from `body`, which is filled only when the text
    // parsed as an object.
    if (!ParseJsonObject(request.body, body, error) || !ParseLabelChanges(body, changes, error))
        return SendError(response, error);
    json labels = json::array();
    const ChangeSource source = SourceOf(request);
    std::string refused;
    const Outcome committed = context.Unit().Model().Edit(
        [&](LabelDocument& document, const FlashContents& known) {
            // All of the body or none of it.
            for (const LabelChange& change : changes)
                if (change.text && refused.empty())
                    refused = FollowRefusal(context.Unit().Model(), document.Labels(), change.slot, *change.text);
            // Nothing has been changed yet: with changes for slots 3 and 7, a refusal of 7 leaves
            // 3 as it was too.
            if (!refused.empty())
                return;
            std::vector<int> changed;
            {
                // The inner block ends the batch before Render runs.
                LabelSet::Batch batch(document.Labels());
                for (const LabelChange& change : changes) {
                    // Text and colour are set in separate statements. Joined by || in one
                    // expression, a changed text would keep the colour from being set.
                    const bool text =
                        change.text && document.Labels().SetText(change.slot, *change.text, request.origin);
                    const bool colour =
                        change.colour && document.Labels().SetColour(change.slot, *change.colour, request.origin);
                    // Only slots where a setter reported a change are listed in the answer, so it
                    // can hold fewer labels than the body named, or none.
                    if (text || colour)
                        changed.push_back(change.slot);
                }
            }
            // Must come before the views below: they include the bitmaps, which should show the
            // labels after the edit.
            document.Render();
            for (int slot : changed)
                labels.push_back(LabelJson(context.Unit().Model().ViewOf(document, known, slot, true)));
        },
        &source);
    // Tested before the outcome, because Edit cannot see that the callback gave up; only this
    // string tells it.
    if (!refused.empty())
        return SendFailure(response, {FailureKind::Conflict, refused});
    if (!committed)
        return SendFailure(response, committed.Why());
    SendJson(response, 200, {{"labels", labels}});
}

void GetLabel(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    BodyError error;
    int slot = 0;
    bool bitmap = false;
    if (!ParseSlot(request.Param("slot"), slot, error) || !WantsBitmaps(request, bitmap, error))
        return SendError(response, error);
    json label;
    // The label is built in the callback, where the document and the flash contents are at hand;
    // sending waits until Read has returned.
    context.Unit().Model().Read([&](LabelDocument& document, const FlashContents& known) {
        label = LabelJson(context.Unit().Model().ViewOf(document, known, slot, bitmap));
    });
    SendJson(response, 200, label);
}

void PutLabel(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    BodyError error;
    int slot = 0;
    json body;
    LabelChange change;
    // The slot comes from the path and the change from the body. Parsing stops at the first
    // failure, so `error` describes that one.
    if (!ParseSlot(request.Param("slot"), slot, error) || !ParseJsonObject(request.body, body, error) ||
        !ParseLabelChange(body, change, error))
        return SendError(response, error);
    json label;
    const ChangeSource source = SourceOf(request);
    std::string refused;
    const Outcome committed = context.Unit().Model().Edit(
        [&](LabelDocument& document, const FlashContents& known) {
            // A change of colour alone is not checked: following a router ties the text, not the
            // colour.
            if (change.text)
                refused = FollowRefusal(context.Unit().Model(), document.Labels(), slot, *change.text);
            if (!refused.empty())
                return;
            {
                LabelSet::Batch batch(document.Labels());
                if (change.text)
                    document.Labels().SetText(slot, *change.text, request.origin);
                if (change.colour)
                    document.Labels().SetColour(slot, *change.colour, request.origin);
            }
            document.Render();
            // Built whether or not a setter changed anything, so a PUT that repeats the present
            // values still answers with the label.
            label = LabelJson(context.Unit().Model().ViewOf(document, known, slot, true));
        },
        &source);
    if (!refused.empty())
        return SendFailure(response, {FailureKind::Conflict, refused});
    if (!committed)
        return SendFailure(response, committed.Why());
    SendJson(response, 200, label);
}

// Only the texts someone gave: a source that still holds the placeholder
// (the flash not read, or its name erased) has no row, and the header names
// it.
void GetLabelFile(const RouteContext& context, const ApiRequest&, httplib::Response& response)
{
    std::string file, leftOut;
    context.Unit().Model().Read([&](LabelDocument& document, const FlashContents&) {
        file = FormatLabelSetFile(document.Labels(), false);
        // Slots 3 and 17 without a text of their own give "3,17"; if every source has one, the
        // string stays empty and the header is not sent.
        for (const SlotBinding& binding : SlotBindings)
            if (document.Labels().HoldsPlaceholder(binding.Slot))
                leftOut += (leftOut.empty() ? "" : ",") + std::to_string(binding.Slot);
    });
    response.status = 200;
    response.set_header("Content-Disposition", "attachment; filename=\"labels.csv\"");
    if (!leftOut.empty())
        response.set_header("X-Panelmark-Left-Out", leftOut);
    response.set_content(file, "text/csv; charset=utf-8");
}

void PutLabelFile(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    std::vector<LabelRow> rows;
    json warnings;
    // On failure ReadLabelFile has already used the response, so there is nothing to add.
    if (!ReadLabelFile(request, true, rows, warnings, response))
        return;
    int changed = 0;
    std::string refused;
    const ChangeSource source = SourceOf(request, "csv");
    if (const Outcome committed = context.Unit().Model().Edit(
            [&](LabelDocument& document, const FlashContents&) {
                // Every row is checked until one is refused, before any is applied, so one refused
                // row holds back the whole file. A row that repeats the text a followed label
                // holds does not count as a refusal.
                for (const LabelRow& row : rows)
                    if (refused.empty())
                        refused = FollowRefusal(context.Unit().Model(), document.Labels(), row.slot, row.text);
                if (refused.empty())
                    changed = ApplyRows(rows, document.Labels(), EditOrigin::File);
            },
            &source);
        !committed)
        return SendFailure(response, committed.Why());
    // `changed` is still 0 here, since the rows were not applied.
    if (!refused.empty())
        return SendFailure(response, {FailureKind::Conflict, refused});
    SendJson(response, 200, {{"changed", changed}, {"warnings", warnings}});
}

void GetLabelPicture(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    BodyError error;
    int slot = 0;
    if (!ParseSlot(request.Param("slot"), slot, error))
        return SendError(response, error);
    std::vector<LabelTile> tiles;
    // The tiles are collected in the callback and the picture is made from them afterwards,
    // outside Read.
    context.Unit().Model().Read(
        [&](LabelDocument& document, const FlashContents&) { tiles = TilesOf(document, {slot}); });
    SendPicture(response, tiles, 1);
}

void GetPreview(const RouteContext& context, const ApiRequest&, httplib::Response& response)
{
    std::vector<LabelTile> tiles;
    // All tiles come from a single Read, so the preview shows one state of the document rather
    // than a mix of several.
    context.Unit().Model().Read(
        [&](LabelDocument& document, const FlashContents&) { tiles = TilesOf(document, AllSlots()); });
    SendPicture(response, tiles);
}
