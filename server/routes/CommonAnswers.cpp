/*
 * Holds the answers that several routes build alike, and the one path by which a saved set of
 * labels goes back to the device. The JSON and picture helpers only read. ApplyAndWrite changes
 * things in a fixed order: the style is checked and stored, labels and style are set in one edit,
 * and then a write is asked for. Each step before the write can end the request with an error,
 * while a refused write cannot.
 */
#include "server/routes/CommonAnswers.h"

#include "labels/model/Settings.h"
#include "server/json/JsonViews.h"
#include "server/json/RequestBody.h"
#include "server/routes/RequestParts.h"
#include "server/switcher/LabelService.h"

using nlohmann::json;

json AllLabelsJson(LabelModel& model, bool bitmaps)
{
    json labels = json::array();
    // One Read covers the whole loop, so every label in the answer is built from the same document
    // and the same known contents.
    model.Read([&](LabelDocument& store, const FlashContents& known) {
        for (const SlotBinding& binding : SlotBindings)
            labels.push_back(LabelJson(model.ViewOf(store, known, binding.Slot, bitmaps)));
    });
    return {{"labels", labels}};
}

void SendPicture(httplib::Response& response, const std::vector<LabelTile>& tiles, int columns)
{
    std::string png, error;
    if (!EncodePng(DrawLabelSheet(tiles, columns), png, error))
        return SendError(response, 500, "the picture could not be made: " + error);
    response.status = 200;
    response.set_content(png, "image/png");
}

std::vector<RouterReport> RoutersOf(const RouteContext& context)
{
    MetricsGauges more;
    // The callback is optional; without it the gauges stay as constructed. It fills in all of
    // them, and only the routers are taken from the result.
    if (context.http.moreGauges)
        context.http.moreGauges(more);
    return more.routers;
}

std::vector<TslInputStatus> TslInputsOf(const RouteContext& context)
{
    MetricsGauges more;
    if (context.http.moreGauges)
        context.http.moreGauges(more);
    return more.tslInputs;
}

json SlotLabelJson(const SlotLabel& label)
{
    return {{"slot", label.slot},
            {"source", SourceCaption(label.slot)},
            {"text", label.text},
            {"colour", ColourText(label.colour)}};
}

void ApplyAndWrite(const RouteContext& context, const ApiRequest& request, const std::vector<SlotLabel>& labels,
                   const std::optional<std::string>& styleJson, const std::string& origin, httplib::Response& response)
{
    LabelService& service = context.service;
    std::optional<LabelStyle> style;
    if (styleJson) {
        // Starts as the current style, because the saved JSON is applied to it as a change.
        LabelStyle parsed;
        context.Unit().Model().Read(
            [&](LabelDocument& document, const FlashContents&) { parsed = document.Labels().Style(); });
        BodyError error;
        // With exceptions off, text that is not JSON gives a discarded value. That is no object,
        // so it ends in the 409 below instead of a throw.
        const json object = json::parse(*styleJson, nullptr, false);
        if (!object.is_object() || !ParseStyleChange(object, service.Faces(), parsed, error))
            return SendError(response, 409, "the saved style cannot be used here: " + error.message);
        std::string unsaved;
        // Stored before the edit: if the file cannot be written, the request ends with no label
        // touched.
        if (!SaveStoredSettings(StoredOf(parsed, service.Faces()), &unsaved, context.Unit().StyleFile()))
            return SendError(response, 500, "the style is not changed: " + unsaved);
        style = parsed;
    }
    const ChangeSource source = SourceOf(request, origin);
    int changed = 0;
    // The write that follows is this request's own, started at once: the
    // server's own write would take the worker first and leave it refused as
    // busy. Should it be refused (another write runs), the quiet period
    // writes the labels.
    const Outcome committed = context.Unit().Model().Edit(
        [&](LabelDocument& document, const FlashContents&) {
            LabelSet::Batch batch(document.Labels());
            if (style)
                document.Labels().SetStyle(*style, request.origin);
            for (const SlotLabel& label : labels) {
                // Both setters run before their results are joined. Calling them inside the ||
                // would skip the colour whenever the text had changed. A label counts once: one
                // with a new text and a new colour adds 1, not 2.
                const bool text = document.Labels().SetText(label.slot, label.text, request.origin);
                const bool colour = document.Labels().SetColour(label.slot, label.colour, request.origin);
                changed += text || colour ? 1 : 0;
            }
        },
        &source, EditPace::Quiet);
    // Past this point the labels are set, so a refused write is reported within the 202 and not as
    // a failure of the request.
    if (!committed)
        return SendFailure(response, committed.Why());
    json answer = {{"changed", changed}, {"write", nullptr}};
    const Result<WriteStatus> accepted = context.Unit().Device().Write(WriteMode::Changed, true, request.who.name);
    if (accepted)
        answer["write"] = WriteJson(*accepted);
    else
        answer["writeRefused"] = accepted.Why().reason;
    SendJson(response, 202, answer);
}
