/*
 * Answers the requests about shows, which are stored sets of labels with a name and, if asked for,
 * a style. A handler works on its own copy of a show, and the database changes only once that copy
 * has passed its checks. The event to the pages comes after the store has taken the change, so a
 * refused one is not announced. FindShow and ApplyLabelFile have already sent the answer when they
 * fail, while ParseShowName leaves its error for the handler to send. Recall goes another way: it
 * may reach another switcher's show, and it ends in ApplyAndWrite.
 */
#include "server/routes/ShowRoutes.h"

#include "labels/model/LabelSetFile.h"
#include "platform/CodePage.h"
#include "server/json/JsonViews.h"
#include "server/routes/CommonAnswers.h"
#include "server/routes/RequestParts.h"
#include "server/switcher/LabelService.h"

namespace
{
using nlohmann::json;

constexpr size_t MaxShowName = 100; // characters of a show's name

ShowSummary SummaryOf(const Show& show)
{
    return {show.id, show.name, IsoTimeMs(show.savedMs), show.style.has_value()};
}

// Without `withLabels` the row is the summary alone, as the list and the answers to a save use it;
// GetShow asks for the rest.
json ShowJson(const Show& show, bool withLabels)
{
    json row = ShowSummaryJson(SummaryOf(show));
    if (withLabels) {
        json labels = json::array();
        for (const SlotLabel& label : show.labels)
            labels.push_back(SlotLabelJson(label));
        row["labels"] = labels;
        // The style is stored as JSON text, so it is parsed to go out as an object and not as a
        // quoted string. The `false` keeps parse from throwing; a show without a style has null
        // here.
        row["style"] = show.style ? json::parse(*show.style, nullptr, false) : json(nullptr);
    }
    return row;
}

// Each change of the list of shows, to every page: the show it changed.
void PublishShow(const RouteContext& context, ShowChange change, const Show& show)
{
    context.service.Events().Publish(ShowChanged{change, SummaryOf(show)}, context.Unit().Name());
}

// A new show stored and answered 201 (with the file's `warnings` when
// given), or refused.
void SaveNew(const RouteContext& context, Show& show, const json& warnings, httplib::Response& response)
{
    const Result<int64_t> id = context.Memory().SaveShow(show);
    if (!id)
        return SendFailure(response, id.Why());
    show.id = *id;
    // Read back, so that the event and the answer tell what the store holds: the handlers that
    // come here give a new show a name, labels and perhaps a style, but no savedMs.
    const Show saved = *context.Memory().FindShow(show.id);
    PublishShow(context, ShowChange::Saved, saved);
    json answer = ShowJson(saved, false);
    if (!warnings.is_null())
        answer["warnings"] = warnings;
    SendJson(response, 201, answer);
}

// A show renamed or changed (`change`) stored and answered 200 (with the
// file's `warnings` when given), or refused.
void SaveChanged(const RouteContext& context, ShowChange change, const Show& show, const json& warnings,
                 httplib::Response& response)
{
    if (const Outcome stored = context.Memory().UpdateShow(show); !stored)
        return SendFailure(response, stored.Why());
    // Here the show in hand is announced and answered, not read back, so the caller must have set
    // every field that changes, savedMs among them.
    PublishShow(context, change, show);
    json answer = ShowJson(show, false);
    if (!warnings.is_null())
        answer["warnings"] = warnings;
    SendJson(response, 200, answer);
}

// The show the path's id names; none, with the answer sent, when the id is
// bad or there is no such show.
std::optional<Show> FindShow(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    return FindById(request, response, "no show " + request.Param("id"),
                    [&](int64_t id) { return context.Memory().FindShow(id); });
}

// Takes the name from a body already known to be an object. `name` is written before it is
// checked, so after false it may hold a refused text and must not be stored.
bool ParseShowName(const json& body, std::string& name, BodyError& error)
{
    const auto found = body.find("name");
    if (found == body.end() || !found->is_string()) {
        error = {FailureKind::Refused, "\"name\" (a string) is needed"};
        return false;
    }
    name = found->get<std::string>();
    std::string why;
    // The length is taken from the decoded text, not from the bytes. CheckLabelText comes last, so
    // `why` stays empty for a name that is empty or too long, and the message then has no reason
    // in brackets.
    if (name.empty() || DecodeUtf8(name).size() > MaxShowName || !CheckLabelText(name, why)) {
        error = {FailureKind::Refused, "a show's name holds 1 to " + std::to_string(MaxShowName) +
                                           " characters of UTF-8 and no control character" +
                                           (why.empty() ? "" : " (" + why + ")")};
        return false;
    }
    return true;
}

// The labels as they stand, and the style as JSON when asked.
std::vector<SlotLabel> CurrentLabels(LabelModel& model, std::string* style = nullptr)
{
    std::vector<SlotLabel> labels;
    // Labels and style are taken within one Read call, so a show does not mix the labels of one
    // visit to the model with the style of another.
    model.Read([&](LabelDocument& document, const FlashContents&) {
        for (const SlotBinding& binding : SlotBindings)
            labels.push_back(
                {binding.Slot, document.Labels().Text(binding.Slot), document.Labels().Colour(binding.Slot)});
        if (style)
            *style = JsonText(StyleJson(document.Labels().Style()));
    });
    return labels;
}

// A label set holding `labels`.
LabelSet SetOf(const std::vector<SlotLabel>& labels)
{
    // A scratch set, separate from the switcher's model: filling it changes no label on the device
    // or in the document.
    LabelSet set;
    for (const SlotLabel& label : labels) {
        set.SetText(label.slot, label.text, EditOrigin::File);
        set.SetColour(label.slot, label.colour, EditOrigin::File);
    }
    return set;
}

// The body's label-set file over `labels`; false with the answer sent.
bool ApplyLabelFile(const ApiRequest& request, std::vector<SlotLabel>& labels, json& warnings,
                    httplib::Response& response)
{
    std::vector<LabelRow> rows;
    if (!ReadLabelFile(request, false, rows, warnings, response))
        return false;
    LabelSet set = SetOf(labels);
    ApplyRows(rows, set, EditOrigin::File);
    // Only slots already in `labels` are copied back, so a row for a slot the show does not hold
    // has no effect on it. Slots the file does not name come back with the text and colour they
    // went in with.
    for (SlotLabel& label : labels) {
        label.text = set.Text(label.slot);
        label.colour = set.Colour(label.slot);
    }
    return true;
}
} // namespace

void GetShows(const RouteContext& context, const ApiRequest&, httplib::Response& response)
{
    json rows = json::array();
    for (const Show& show : context.Memory().Shows())
        rows.push_back(ShowJson(show, false));
    SendJson(response, 200, {{"shows", rows}});
}

void PostShow(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    BodyError error;
    json body;
    Show show;
    if (!ParseJsonObject(request.body, body, error) || !ParseShowName(body, show.name, error))
        return SendError(response, error);
    // "name" has passed ParseShowName, so only "style" is left to allow, and only as a boolean:
    // {"name": "A", "style": 1} is refused, naming "style". That also keeps body.value below from
    // throwing over a wrong type.
    for (const auto& [key, value] : body.items())
        if (key != "name" && (key != "style" || !value.is_boolean()))
            return SendError(response, 400, "a show takes \"name\" and \"style\" (true or false), not \"" + key + "\"");
    std::string style;
    show.labels = CurrentLabels(context.Unit().Model(), &style);
    if (body.value("style", false))
        show.style = style;
    SaveNew(context, show, nullptr, response);
}

void PostShowFile(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    BodyError error;
    Show show;
    // The body is the file, so the name comes from the query. It is wrapped as an object to go
    // through the same check as PostShow's; a missing parameter reads as empty and is refused.
    if (!ParseShowName({{"name", request.http.get_param_value("name")}}, show.name, error))
        return SendError(response, error);
    show.labels = CurrentLabels(context.Unit().Model());
    json warnings;
    if (!ApplyLabelFile(request, show.labels, warnings, response))
        return;
    SaveNew(context, show, warnings, response);
}

void GetShow(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    if (const std::optional<Show> show = FindShow(context, request, response))
        SendJson(response, 200, ShowJson(*show, true));
}

void PatchShow(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    std::optional<Show> show = FindShow(context, request, response);
    if (!show)
        return;
    BodyError error;
    json body;
    if (!ParseJsonObject(request.body, body, error) || !ParseShowName(body, show->name, error))
        return SendError(response, error);
    // "name" is known to be there by now, so a size of 1 means there is nothing else. The new name
    // is only in the local copy, and returning here leaves the stored show as it was.
    if (body.size() != 1)
        return SendError(response, 400, "a show's change takes \"name\" alone");
    SaveChanged(context, ShowChange::Renamed, *show, nullptr, response);
}

void DeleteShow(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    // The show is fetched before it goes, because the event needs its name and time and an unknown
    // id must give a 404.
    if (const std::optional<Show> show = FindShow(context, request, response)) {
        context.Memory().DeleteShow(show->id);
        PublishShow(context, ShowChange::Deleted, *show);
        response.status = 204;
    }
}

// A show of this switcher, or of another of the same slot layout (its id
// is the database's), recalled onto this switcher.
void PostRecall(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    int64_t id = 0;
    BodyError error;
    if (!ParseId(request.Param("id"), id, error))
        return SendError(response, error);
    // Not there: 404; another switcher's of another slot layout: 409, saying so.
    const Result<Show> show = context.Memory().FindRecallable(id);
    if (!show)
        return SendFailure(response, show.Why());
    // The show may belong to a switcher other than the one in the path, so the token is held
    // against the show's own switcher too. This and the style test stand before ApplyAndWrite, so
    // a refused recall sets no label.
    if (!request.who.Reaches(show->switcher))
        return SendError(response, 403,
                         "the show " + std::to_string(show->id) + " is the switcher " + show->switcher +
                             "'s; the token \"" + request.who.name + "\" may reach only the switchers " +
                             request.who.DevicesText(),
                         {{"devices", request.who.devices}});
    // The style is the admin's: a show that holds one is recalled by an admin.
    if (show->style && request.who.role < Role::Admin)
        return SendError(response, 403,
                         "this show holds a style: recalling it needs the admin role; the token \"" + request.who.name +
                             "\" is " + RoleName(request.who.role),
                         {{"role", "admin"}});
    // An operator never gets this far with a show that holds a style: such a recall is refused
    // whole, not carried out without the style.
    ApplyAndWrite(context, request, show->labels, show->style, "show", response);
}

void GetShowFile(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    const std::optional<Show> show = FindShow(context, request, response);
    if (!show)
        return;
    response.status = 200;
    // The file is named after the id, "show-7.csv", not after the show's name, which could hold a
    // quote or other characters that would need escaping in the header.
    response.set_header("Content-Disposition", "attachment; filename=\"show-" + std::to_string(show->id) + ".csv\"");
    response.set_content(FormatLabelSetFile(SetOf(show->labels), false), "text/csv; charset=utf-8");
}

void PutShowFile(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    std::optional<Show> show = FindShow(context, request, response);
    if (!show)
        return;
    json warnings;
    if (!ApplyLabelFile(request, show->labels, warnings, response))
        return;
    // New contents get a new time, set before SaveChanged because that answers from this copy. A
    // rename in PatchShow leaves the time alone.
    show->savedMs = NowMs();
    SaveChanged(context, ShowChange::Changed, *show, warnings, response);
}

// Slot by slot, where the show, the labels as they stand and the flash are
// not all alike.
void GetShowDiff(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    const std::optional<Show> show = FindShow(context, request, response);
    if (!show)
        return;
    json slots = json::array();
    context.Unit().Model().Read([&](LabelDocument& document, const FlashContents& known) {
        for (const SlotLabel& label : show->labels) {
            const LabelSet& labels = document.Labels();
            const std::string text = labels.Text(label.slot);
            const uint32_t colour = labels.Colour(label.slot);
            const std::string state = StateName(document.StateOf(label.slot, known));
            // The show is compared with the labels as they stand, text and colour both. The flash
            // is not compared with the show: `state` tells how the current label relates to it.
            const bool showDiffers = label.text != text || label.colour != colour;
            // A slot is left out only when both comparisons agree. If the show has "CAM 1" and the
            // label now reads "CAM 2", already written, the slot is listed with showDiffers true;
            // if show and label agree but the state is not "written", it is listed with
            // showDiffers false.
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
    // When nothing differs "slots" is an empty array, still with a 200.
    SendJson(response, 200, {{"id", show->id}, {"name", show->name}, {"slots", slots}});
}
