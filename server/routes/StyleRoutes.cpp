/*
 * Answers the requests that read and change the style, and lists the faces it may name. A change
 * runs as one Edit of the unit's model: the body is laid over the current style, the result is
 * stored, and only then set in the document. Both style answers go through StyleAnswer, so a
 * client reads the same form after a change as before it.
 */
#include "server/routes/StyleRoutes.h"

#include "labels/model/Settings.h"
#include "server/json/JsonViews.h"
#include "server/json/RequestBody.h"
#include "server/routes/RequestParts.h"
#include "server/switcher/LabelService.h"

namespace
{
using nlohmann::json;

// The style, and what the start found wrong with the face the settings name.
json StyleAnswer(const LabelStyle& style, const Switcher& switcher)
{
    json answer = StyleJson(style);
    if (const std::string warning = switcher.StyleWarning(); !warning.empty())
        answer["warning"] = warning;
    return answer;
}
} // namespace

void GetStyle(const RouteContext& context, const ApiRequest&, httplib::Response& response)
{
    // Copied out inside the Read, so the JSON is built from the copy once the Read has returned.
    LabelStyle style;
    context.Unit().Model().Read(
        [&](LabelDocument& document, const FlashContents&) { style = document.Labels().Style(); });
    SendJson(response, 200, StyleAnswer(style, context.Unit()));
}

void PutStyle(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    LabelService& service = context.service;
    BodyError error;
    json body;
    if (!ParseJsonObject(request.body, body, error))
        return SendError(response, error);
    const std::vector<std::string>& faces = service.Faces();
    LabelStyle style;
    bool parsed = false;
    std::string unsaved;
    const ChangeSource source = SourceOf(request);
    const Outcome committed = context.Unit().Model().Edit(
        [&](LabelDocument& document, const FlashContents&) {
            // Starts from the style in use, so what ParseStyleChange leaves alone stays as it was.
            style = document.Labels().Style();
            parsed = ParseStyleChange(body, faces, style, error);
            // A body that changes nothing is neither stored nor set.
            if (!parsed || style == document.Labels().Style())
                return;
            // Saved first: the style in use is always the one stored.
            if (SaveStoredSettings(StoredOf(style, faces), &unsaved, context.Unit().StyleFile())) {
                document.Labels().SetStyle(style, request.origin);
                context.Unit().SetStyleWarning(""); // the file now names an installed face
            }
        },
        &source);
    // The lambda can only return early, so parsed and unsaved carry out of it what went wrong, and
    // are looked at before the Edit's own outcome.
    if (!parsed)
        return SendError(response, error);
    if (!unsaved.empty())
        return SendError(response, 500, "the style is not changed: " + unsaved);
    if (!committed)
        return SendFailure(response, committed.Why());
    SendJson(response, 200, StyleAnswer(style, context.Unit()));
}

void GetFonts(const RouteContext& context, const ApiRequest&, httplib::Response& response)
{
    SendJson(response, 200, {{"faces", context.service.Faces()}});
}
