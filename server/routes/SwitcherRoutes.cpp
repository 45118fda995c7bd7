/*
 * Lists the switchers and adds or removes them while the server runs. The routes do not change the
 * registry themselves: they call the addSwitcher or removeSwitcher function held in the context
 * and pass a refusal's HTTP status and reason on to the client. SwitcherJson gives the list and
 * the answer to an addition the same view of a switcher.
 */
#include "server/routes/SwitcherRoutes.h"

#include "server/json/JsonViews.h"
#include "server/json/RequestBody.h"
#include "server/switcher/LabelService.h"

using nlohmann::json;

json SwitcherJson(Switcher& switcher)
{
    // The status and the last write are copies taken once, so fields such as busy and heldUntil
    // agree with each other within one answer.
    const DeviceStatus device = switcher.Device().Device();
    const WriteStatus write = switcher.Device().LastWrite();
    // Counted in one Read, so the slots are all judged against the same labels and flash contents.
    int pending = 0;
    switcher.Model().Read([&](LabelDocument& document, const FlashContents& known) {
        for (const SlotBinding& binding : SlotBindings)
            pending += document.StateOf(binding.Slot, known) == LabelState::Pending ? 1 : 0;
    });
    json view = DeviceJson(device);
    json answer = {
        {"name", switcher.Name()},
        {"address", device.address},
        {"port", device.port},
        {"configured", device.configured},
        {"connected", device.connected},
        {"busy", device.busy},
        {"flash", view["flash"]},
        {"silence", view["silence"]},
        {"pending", pending},
        {"lastWrite", write.id == 0 ? json(nullptr) : WriteJson(write)},
        {"wear", view["wear"]},
        {"held", device.heldUntil.has_value()},
        {"heldUntil", device.heldUntil ? json(IsoTime(*device.heldUntil)) : json(nullptr)},
    };
    return answer;
}

void GetDevices(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    // An explicit array: with no switcher in the token's reach the answer holds [], where a
    // default json value would give null.
    json list = json::array();
    for (const SwitcherRegistry::Entry& switcher : context.service.Switchers().All())
        if (request.who.Reaches(switcher->Name()))
            list.push_back(SwitcherJson(*switcher));
    SendJson(response, 200, {{"devices", list}});
}

// A switcher added while the server runs: {"name", "address", "port"}.
void PostDevice(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    BodyError error;
    json body;
    if (!ParseJsonObject(request.body, body, error))
        return SendError(response, error);
    SwitcherSettings settings;
    // A known key with a value of the wrong kind falls through to the third branch: port 70000
    // gets the message about the range, while a key such as "ports" is an unknown field. The port
    // is compared as int64_t before it is narrowed to int.
    for (const auto& [key, value] : body.items()) {
        if ((key == "name" || key == "address") && value.is_string())
            (key == "name" ? settings.name : settings.address) = value.get<std::string>();
        else if (key == "port" && value.is_number_integer() && value.get<int64_t>() >= 1 &&
                 value.get<int64_t>() <= 65535)
            settings.port = int(value.get<int64_t>());
        else if (key == "name" || key == "address" || key == "port")
            return SendError(response, 400,
                             "\"" + key + "\" must be " + (key == "port" ? "a port from 1 to 65535" : "a string"));
        else
            return SendError(response, 400, "unknown field \"" + key + "\" (name, address, port)");
    }
    std::string why;
    if (!ParseSwitcherKey("Addr", settings.address, settings, why) || !CheckSwitcher(settings, why))
        return SendError(response, 400, why);
    // A server without the function answers 409, but only to a body that passed the checks above.
    if (!context.http.addSwitcher)
        return SendError(response, 409, "this server adds no switchers");
    const int status = context.http.addSwitcher(settings, why);
    if (status != 201)
        return SendError(response, status, why);
    // Looked up again by name; if the registry does not hold it any more, the name alone is
    // answered.
    const SwitcherRegistry::Entry added = context.service.Switchers().Find(settings.name);
    SendJson(response, 201, added ? SwitcherJson(*added) : json{{"name", settings.name}});
}

// A switcher removed while the server runs; what the database keeps of it stays.
void DeleteDevice(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    const std::string& name = request.Param("name");
    if (!context.http.removeSwitcher)
        return SendError(response, 409, "this server removes no switchers");
    std::string why;
    if (const int status = context.http.removeSwitcher(name, why); status != 200)
        return SendError(response, status, why);
    SendJson(response, 200, {{"removed", name}, {"history", "kept"}});
}
