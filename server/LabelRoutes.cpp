// The routes of the labels: each one as JSON, edits one at a time or as a
// list, the label-set file, and the pictures.
#include "labels/model/LabelSetFile.h"
#include "labels/render/Picture.h"
#include "server/JsonViews.h"
#include "server/LabelService.h"
#include "server/RequestBody.h"
#include "server/Router.h"
#include "server/Routes.h"
#include "server/store/StoreRoutes.h"

namespace
{
using nlohmann::json;

// Every label, as the store holds it now (rendered), framed where it is cut.
std::vector<LabelTile> TilesOf(const LabelDocument& store, const std::vector<int>& slots)
{
    std::vector<LabelTile> tiles;
    for (int slot : slots)
        tiles.push_back(RenderedTile(store, slot));
    return tiles;
}

// The slots in the order of the SlotBindings table, which is also the order of the tiles on the
// preview sheet.
std::vector<int> AllSlots()
{
    std::vector<int> slots;
    for (const SlotBinding& binding : SlotBindings)
        slots.push_back(binding.Slot);
    return slots;
}
} // namespace

json AllLabelsJson(LabelModel& model, bool bitmaps)
{
    // All labels are gathered in one Read, so the list is a single state of the document: no edit
    // can fall between two of its entries.
    json labels = json::array();
    model.Read([&](LabelDocument& store, const FlashContents& known) {
        for (const SlotBinding& binding : SlotBindings)
            labels.push_back(LabelJson(store, known, binding.Slot, bitmaps));
    });
    return {{"labels", labels}};
}

// A missing parameter counts as "0". Anything but the exact texts "0" and "1" is refused, so
// "bitmap=true" answers 400, and `wanted` is then left as the caller set it.
bool WantsBitmaps(const ApiRequest& request, bool& wanted, BodyError& error)
{
    const std::string value = request.http.has_param("bitmap") ? request.http.get_param_value("bitmap") : "0";
    if (value != "0" && value != "1") {
        error = {400, "\"bitmap\" must be 0 or 1"};
        return false;
    }
    wanted = value == "1";
    return true;
}

void SendPicture(httplib::Response& response, const std::vector<LabelTile>& tiles, int columns)
{
    // Works on finished tiles and needs no access to the model, so callers run it after their Read
    // has returned and the encoding does not hold the model's lock.
    std::string png, error;
    if (!EncodePng(DrawLabelSheet(tiles, columns), png, error))
        return SendError(response, 500, "the picture could not be made: " + error);
    response.status = 200;
    response.set_content(png, "image/png");
}

// The handlers keep a reference to the service's model, so the service must outlive the router.
// Routes that only read ask for the Viewer role, those that change labels for Operator.
void AddLabelRoutes(Router& router, LabelService& service)
{
    LabelModel& model = service.Model();

    router.Add(Role::Viewer, "GET", "/api/v1/labels", [&model](const ApiRequest& request, httplib::Response& response) {
        BodyError error;
        bool bitmaps = false;
        if (!WantsBitmaps(request, bitmaps, error))
            return SendError(response, error);
        SendJson(response, 200, AllLabelsJson(model, bitmaps));
    });

    router.Add(Role::Viewer, "GET", R"(/api/v1/labels/([0-9]+))",
               [&model](const ApiRequest& request, httplib::Response& response) {
                   BodyError error;
                   int slot = 0;
                   bool bitmap = false;
                   // The path pattern lets through digits only; whether the number is a slot is
                   // for ParseSlot to say. The || stops at the first check that fails, so `error`
                   // holds that one's reason.
                   if (!ParseSlot(request.params[0], slot, error) || !WantsBitmaps(request, bitmap, error))
                       return SendError(response, error);
                   json label;
                   // The JSON is built under the lock and sent after it, from the local copy.
                   model.Read([&](LabelDocument& store, const FlashContents& known) {
                       label = LabelJson(store, known, slot, bitmap);
                   });
                   SendJson(response, 200, label);
               });

    router.Add(Role::Operator, "PUT", R"(/api/v1/labels/([0-9]+))",
               [&model](const ApiRequest& request, httplib::Response& response) {
                   BodyError error;
                   int slot = 0;
                   json body;
                   LabelChange change;
                   // Everything is parsed before the model is touched, so a request with a bad
                   // slot, body or field changes nothing.
                   if (!ParseSlot(request.params[0], slot, error) || !ParseJsonObject(request.body, body, error) ||
                       !ParseLabelChange(body, change, error))
                       return SendError(response, error);
                   json label;
                   const ChangeSource source = SourceOf(request);
                   std::string failure;
                   const bool committed = model.Edit(
                       [&](LabelDocument& store, const FlashContents& known) {
                           {
                               // The batch covers both setters and ends with the inner scope,
                               // before the label is rendered and read. A field absent from the
                               // body is skipped and keeps its value: a body with only a colour
                               // leaves the text alone.
                               LabelSet::Batch batch(store.Labels());
                               if (change.text)
                                   store.Labels().SetText(slot, *change.text, request.origin);
                               if (change.colour)
                                   store.Labels().SetColour(slot, *change.colour, request.origin);
                           }
                           // Edit renders only after this callback has returned, in its flush, so
                           // the label must be rendered here for the answer to show the new text
                           // and colour.
                           store.Render();
                           label = LabelJson(store, known, slot);
                       },
                       &source, &failure);
                   // A failed commit does not undo the edit: the document keeps the new values
                   // although the client gets a 500.
                   if (!committed)
                       return SendError(response, 500, failure);
                   SendJson(response, 200, label);
               });

    router.Add(
        Role::Operator, "PATCH", "/api/v1/labels", [&model](const ApiRequest& request, httplib::Response& response) {
            BodyError error;
            json body;
            std::vector<LabelChange> changes;
            // The list is taken whole or not at all: one entry that does not parse refuses the
            // request before the first label is set.
            if (!ParseJsonObject(request.body, body, error) || !ParseLabelChanges(body, changes, error))
                return SendError(response, error);
            json labels = json::array();
            const ChangeSource source = SourceOf(request);
            std::string failure;
            const bool committed = model.Edit(
                [&](LabelDocument& store, const FlashContents& known) {
                    std::vector<int> changed;
                    {
                        LabelSet::Batch batch(store.Labels());
                        for (const LabelChange& change : changes) {
                            // The two results are stored separately so that both setters run.
                            // Joined in one || expression, a text that was set would skip the
                            // colour of the same entry.
                            const bool text =
                                change.text && store.Labels().SetText(change.slot, *change.text, request.origin);
                            const bool colour =
                                change.colour && store.Labels().SetColour(change.slot, *change.colour, request.origin);
                            // One setter returning true is enough: with false for the text and
                            // true for the colour, the slot is still answered. When no setter
                            // returns true, the answer is an empty list with status 200.
                            if (text || colour)
                                changed.push_back(change.slot);
                        }
                    }
                    // Rendered once, after the whole list is applied, and before LabelJson reads
                    // the labels.
                    store.Render();
                    for (int slot : changed)
                        labels.push_back(LabelJson(store, known, slot));
                },
                &source, &failure);
            if (!committed)
                return SendError(response, 500, failure);
            SendJson(response, 200, {{"labels", labels}});
        });

    // Only the texts someone gave: a source that still holds the placeholder
    // (the flash not read, or its name erased) has no row, and the header
    // names it.
    router.Add(Role::Viewer, "GET", "/api/v1/labels.csv", [&model](const ApiRequest&, httplib::Response& response) {
        std::string file, leftOut;
        // The file and the list of slots left out come from the same Read, so they cannot
        // contradict each other. With placeholders in slots 3 and 7, `leftOut` becomes "3,7".
        model.Read([&](LabelDocument& store, const FlashContents&) {
            file = FormatLabelSetFile(store.Labels(), false);
            for (const SlotBinding& binding : SlotBindings)
                if (store.Labels().HoldsPlaceholder(binding.Slot))
                    leftOut += (leftOut.empty() ? "" : ",") + std::to_string(binding.Slot);
        });
        response.status = 200;
        response.set_header("Content-Disposition", "attachment; filename=\"labels.csv\"");
        // The header is present only when something was left out; its absence means that no slot
        // holds the placeholder.
        if (!leftOut.empty())
            response.set_header("X-Panelmark-Left-Out", leftOut);
        response.set_content(file, "text/csv; charset=utf-8");
    });

    router.Add(
        Role::Operator, "PUT", "/api/v1/labels.csv", [&model](const ApiRequest& request, httplib::Response& response) {
            std::vector<LabelRow> rows;
            LabelFileProblem problem;
            std::vector<LabelFileProblem> warnings;
            // A problem refuses the file with its line number; warnings do not stop it and go back
            // to the client with the result.
            if (!ParseLabelSetFile(request.body, rows, problem, warnings)) {
                // The hint needs a body without any line feed and longer than 40 bytes: one of 41
                // bytes gets it, one of 40 gets the parser's message alone.
                std::string text = problem.Text();
                // `curl -d @show.csv` drops the file's line ends: every row arrives as one line.
                if (request.body.find('\n') == std::string::npos && request.body.size() > 40)
                    text += " (the file arrived as one line: send it with curl --data-binary @FILE, which keeps its "
                            "line ends; -d drops them)";
                return SendError(response, 400, text, {{"line", problem.line}});
            }
            // Every text is checked before the edit starts, so a bad row near the end of the file
            // cannot leave the rows above it applied.
            for (const LabelRow& row : rows) {
                std::string why;
                if (!CheckLabelText(row.text, why))
                    return SendError(response, 400, LabelFileProblem{row.line, why}.Text(), {{"line", row.line}});
            }
            int changed = 0;
            const ChangeSource source = SourceOf(request, "csv");
            std::string failure;
            // The rows carry EditOrigin::File rather than the request's origin, so they are
            // counted and published as edits from a file. `changed` is set inside the callback and
            // is read only once Edit has succeeded.
            if (!model.Edit([&](LabelDocument& store,
                                const FlashContents&) { changed = ApplyRows(rows, store.Labels(), EditOrigin::File); },
                            &source, &failure))
                return SendError(response, 500, failure);
            json texts = json::array();
            for (const LabelFileProblem& warning : warnings)
                texts.push_back(warning.Text());
            SendJson(response, 200, {{"changed", changed}, {"warnings", texts}});
        });

    router.Add(Role::Viewer, "GET", R"(/api/v1/labels/([0-9]+)\.png)",
               [&model](const ApiRequest& request, httplib::Response& response) {
                   BodyError error;
                   int slot = 0;
                   if (!ParseSlot(request.params[0], slot, error))
                       return SendError(response, error);
                   std::vector<LabelTile> tiles;
                   // Read renders every label before the callback, so the tile needs no Render
                   // here. It is copied out under the lock and encoded as PNG after it.
                   model.Read([&](LabelDocument& store, const FlashContents&) { tiles = TilesOf(store, {slot}); });
                   SendPicture(response, tiles, 1);
               });

    router.Add(Role::Viewer, "GET", "/api/v1/preview.png", [&model](const ApiRequest&, httplib::Response& response) {
        std::vector<LabelTile> tiles;
        // One Read for all the tiles, so the sheet shows the labels as they stood at one moment.
        model.Read([&](LabelDocument& store, const FlashContents&) { tiles = TilesOf(store, AllSlots()); });
        SendPicture(response, tiles);
    });
}
