/*
 * Answers for the switcher device as a whole: its state, its address, a fresh read of its labels
 * and a picture of them. The handlers hold no state of their own and go through the unit's device
 * worker, with the model supplying the labels after a read. PutDeviceAddress checks everything
 * before it writes, because the worker takes the address from the stored file and not from the
 * request.
 */
#include "server/routes/DeviceRoutes.h"

#include "server/json/JsonViews.h"
#include "server/json/RequestBody.h"
#include "server/routes/CommonAnswers.h"
#include "server/routes/RequestParts.h"
#include "server/store/ServerStore.h"
#include "server/switcher/DeviceAddressFile.h"
#include "server/switcher/LabelService.h"

#include <algorithm>

using nlohmann::json;

void GetDevice(const RouteContext& context, const ApiRequest&, httplib::Response& response)
{
    json body = DeviceJson(context.Unit().Device().Device());
    body["insecure"] = context.http.insecure;
    // The router and TSL states come from outside the worker. An empty list is sent as null, so a
    // client can tell "none" without looking into an array.
    const std::vector<TslInputStatus> tsl = TslInputsOf(context);
    body["tsl"] = tsl.empty() ? json(nullptr) : TslInputsJson(tsl);
    const std::vector<RouterReport> routers = RoutersOf(context);
    body["routers"] = routers.empty() ? json(nullptr) : RoutersJson(routers);
    body["database"] = {{"warnings", context.store.Warnings()}};
    SendJson(response, 200, body);
}

// The device's address, set by an administrator: written to itf_ip.ini,
// which the worker reads again at once.
void PutDeviceAddress(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    DeviceWorker& device = context.Unit().Device();
    BodyError error;
    json body;
    if (!ParseJsonObject(request.body, body, error))
        return SendError(response, error);
    std::string address, why;
    // Stands when the body names no port; the address has no such default and is refused below
    // when missing.
    int port = DefaultDevicePort;
    // Fields may come in any order, and the first unknown or wrongly typed one ends the request.
    // The port is clamped while still 64 bits wide: 70000 becomes 65536 and is refused below,
    // whereas a plain cast to int could turn 4294967376 into 80, a valid port.
    for (const auto& [key, value] : body.items()) {
        if (key == "address" && value.is_string())
            address = value.get<std::string>();
        else if (key == "port" && value.is_number_integer())
            port = int(std::clamp<int64_t>(value.get<int64_t>(), 0, 65536)); // out of range: said below
        else if (key == "address" || key == "port")
            return SendError(response, 400, "\"" + key + "\" must be " + (key == "port" ? "a number" : "a string"));
        else
            return SendError(response, 400, "unknown field \"" + key + "\" (address, port)");
    }
    if (address.empty())
        return SendError(response, 400, "\"address\" is missing (a dotted IPv4 address)");
    if (!CheckDeviceAddress(address, port, why))
        return SendError(response, 400, why);
    // Asked after the checks of the body, so a malformed request gets its 400 in any case, and
    // before the file is written, so a refusal leaves it as it was.
    if (!device.AddressMayChange())
        return SendError(response, 409,
                         "the device's address is given on the server's command line (--device); it is changed there");
    if (!StoreDeviceAddress(address, port, why))
        return SendError(response, 500, "the device's address is not changed: " + why);
    // Has to follow the store, since the worker reads the address back from the file. Called
    // earlier, it would find the old one.
    device.LookUpAddress();
    SendJson(response, 202, {{"address", address}, {"port", port}});
}

void PostRead(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    DeviceWorker& device = context.Unit().Device();
    BodyError error;
    json body;
    bool bitmaps = false;
    if (!ParseJsonObject(request.body, body, error, true) || !WantsBitmaps(request, bitmaps, error))
        return SendError(response, error);
    // Refuses any field, so a client that sends an option learns that it has no effect.
    if (!body.empty())
        return SendError(response, 400, "a read takes no fields");
    // Comes before the labels are collected, so the answer shows the model as it stands after the
    // read. A failed read sends no labels.
    if (const Outcome read = device.ReadBack(); !read)
        return SendFailure(response, read.Why());
    SendJson(response, 200, AllLabelsJson(context.Unit().Model(), bitmaps));
}

void GetSnapshot(const RouteContext& context, const ApiRequest&, httplib::Response& response)
{
    const Result<std::vector<LabelTile>> tiles = context.Unit().Device().Snapshot();
    if (!tiles)
        return SendFailure(response, tiles.Why());
    // No column count is given, so the sheet has the default SheetColumns.
    SendPicture(response, *tiles);
}
