// The routes of the style, the fonts, the device, writes and reads.
#include "labels/model/Settings.h"
#include "labels/render/Picture.h"
#include "server/DeviceAddressFile.h"
#include "server/JsonViews.h"
#include "server/LabelService.h"
#include "server/RequestBody.h"
#include "server/Router.h"
#include "server/Routes.h"
#include "server/store/StoreRoutes.h"

#include <algorithm>

namespace
{
using nlohmann::json;

// The style, and what the start found wrong with the face the settings name.
json StyleAnswer(const LabelStyle& style, const LabelService& service)
{
    json answer = StyleJson(style);
    // The field is there only while there is a warning, so a client tests for its presence, not
    // for an empty text.
    if (const std::string warning = service.StyleWarning(); !warning.empty())
        answer["warning"] = warning;
    return answer;
}
} // namespace

// The answer to a request that the device worker did not take, or that
// failed on the device.
void SendRefusal(httplib::Response& response, Refusal refusal, const DeviceStatus& device)
{
    // None sends nothing and leaves the response as it was, so callers come here only after
    // comparing the refusal with None. There is no default: a new Refusal needs its own case, or
    // the client is told of no error.
    switch (refusal) {
    case Refusal::None: break;
    case Refusal::Busy: return SendError(response, 409, "a device operation runs; try again when it has ended");
    case Refusal::Absent: return SendError(response, 503, NoChipAnswers(device.address));
    case Refusal::Stopped: return SendError(response, 503, "the server is stopping");
    // Submit stops waiting but cancels nothing. The job goes on and keeps the worker busy, so a
    // retry right after this 504 can get the 409 above.
    case Refusal::TimedOut: return SendError(response, 504, "the device has not finished in time");
    }
}

// The handlers keep references to the service, its model and its device worker, so the service
// must outlive their use; `insecure` and `tsl` are copied into the handler that needs them.
void AddDeviceRoutes(Router& router, LabelService& service, bool insecure, std::function<nlohmann::json()> tsl)
{
    LabelModel& model = service.Model();
    DeviceWorker& device = service.Device();

    router.Add(Role::Viewer, "GET", "/api/v1/style",
               [&model, &service](const ApiRequest&, httplib::Response& response) {
                   LabelStyle style;
                   model.Read([&](LabelDocument& store, const FlashContents&) { style = store.Labels().Style(); });
                   SendJson(response, 200, StyleAnswer(style, service));
               });

    router.Add(Role::Admin, "PUT", "/api/v1/style",
               [&model, &service](const ApiRequest& request, httplib::Response& response) {
                   BodyError error;
                   json body;
                   if (!ParseJsonObject(request.body, body, error))
                       return SendError(response, error);
                   const std::vector<std::string>& faces = service.Faces();
                   LabelStyle style;
                   bool parsed = false;
                   std::string unsaved, failure;
                   const ChangeSource source = SourceOf(request);
                   // The callback cannot answer the request itself, so it leaves its outcome in
                   // `parsed` and `unsaved`. These are looked at before `committed`, so that a bad
                   // body or an unwritten settings file is reported as such and not as a failed
                   // commit.
                   const bool committed = model.Edit(
                       [&](LabelDocument& store, const FlashContents&) {
                           style = store.Labels().Style();
                           parsed = ParseStyleChange(body, faces, style, error);
                           // A body that leaves the style as it is writes no file and sets
                           // nothing; a style warning stays as it was.
                           if (!parsed || style == store.Labels().Style())
                               return;
                           // Saved first: the style in use is always the one stored.
                           if (SaveStoredSettings(StoredOf(style, faces), &unsaved)) {
                               store.Labels().SetStyle(style, request.origin);
                               service.SetStyleWarning(""); // the file now names an installed face
                           }
                       },
                       &source, &failure);
                   if (!parsed)
                       return SendError(response, error);
                   if (!unsaved.empty())
                       return SendError(response, 500, "the style is not changed: " + unsaved);
                   if (!committed)
                       return SendError(response, 500, failure);
                   SendJson(response, 200, StyleAnswer(style, service));
               });

    router.Add(Role::Viewer, "GET", "/api/v1/fonts", [&service](const ApiRequest&, httplib::Response& response) {
        SendJson(response, 200, {{"faces", service.Faces()}});
    });

    router.Add(Role::Viewer, "GET", "/api/v1/device",
               [&device, insecure, tsl](const ApiRequest&, httplib::Response& response) {
                   nlohmann::json body = DeviceJson(device.Device());
                   body["insecure"] = insecure;
                   // An empty std::function throws when called, so without a source the field is
                   // null.
                   body["tsl"] = tsl ? tsl() : nullptr;
                   SendJson(response, 200, body);
               });

    // The device's address, set by an administrator: written to itf_ip.ini,
    // which the worker reads again at once.
    router.Add(Role::Admin, "PUT", "/api/v1/device/address",
               [&device](const ApiRequest& request, httplib::Response& response) {
                   BodyError error;
                   json body;
                   if (!ParseJsonObject(request.body, body, error))
                       return SendError(response, error);
                   std::string address, why;
                   int port = DefaultDevicePort;
                   // Key and type are tested together: a "port" given as a string falls through to
                   // the type error, a misspelt key to the unknown-field error. The port is
                   // clamped before it is narrowed to int: 70000 becomes 65536 and stays out of
                   // range, where 4294967297 cast directly would wrap to port 1.
                   for (const auto& [key, value] : body.items()) {
                       if (key == "address" && value.is_string())
                           address = value.get<std::string>();
                       else if (key == "port" && value.is_number_integer())
                           port = int(std::clamp<int64_t>(value.get<int64_t>(), 0, 65536)); // out of range: said below
                       else if (key == "address" || key == "port")
                           return SendError(response, 400,
                                            "\"" + key + "\" must be " + (key == "port" ? "a number" : "a string"));
                       else
                           return SendError(response, 400, "unknown field \"" + key + "\" (address, port)");
                   }
                   // An empty string is answered like a missing field.
                   if (address.empty())
                       return SendError(response, 400, "\"address\" is missing (a dotted IPv4 address)");
                   if (!CheckDeviceAddress(address, port, why))
                       return SendError(response, 400, why);
                   // Asked before the store, so that a refused change leaves the file untouched.
                   if (!device.AddressMayChange())
                       return SendError(response, 409,
                                        "the device's address is given on the server's command line (--device); it is "
                                        "changed there");
                   if (!StoreDeviceAddress(address, port, why))
                       return SendError(response, 500, "the device's address is not changed: " + why);
                   // This only makes the next probe due and wakes the worker. On its own thread
                   // the worker then asks its address source and, if address or port differ, drops
                   // what it knew of the old device and opens the new one. Hence 202: the switch
                   // has not happened yet, and a waiting job or a due write goes first.
                   device.LookUpAddress();
                   SendJson(response, 202, {{"address", address}, {"port", port}});
               });

    // A running write's duration is worked out at the call, so it grows from one poll to the next.
    router.Add(Role::Viewer, "GET", "/api/v1/write", [&device](const ApiRequest&, httplib::Response& response) {
        SendJson(response, 200, WriteJson(device.LastWrite()));
    });

    router.Add(Role::Operator, "POST", "/api/v1/write",
               [&device](const ApiRequest& request, httplib::Response& response) {
                   BodyError error;
                   json body;
                   WriteMode mode = WriteMode::Changed;
                   if (!ParseJsonObject(request.body, body, error, true) || !ParseWriteMode(body, mode, error))
                       return SendError(response, error);
                   // Filled under the worker's lock together with the queued job, so it carries
                   // the new write's id and the Running state even if the worker starts at once.
                   WriteStatus accepted;
                   // The page's Write is a person's; a control system's waits for the budget of erases.
                   if (const Refusal refusal =
                           device.Write(mode, accepted, request.origin == EditOrigin::Web, request.who.name);
                       refusal != Refusal::None)
                       return SendRefusal(response, refusal, device.Device());
                   // Accepted, not finished: the outcome shows in GET /api/v1/write and in the
                   // "write" events. A write that did not come from the page can also end as Held,
                   // and the worker then runs it when the budget allows.
                   SendJson(response, 202, WriteJson(accepted));
               });

    router.Add(Role::Operator, "POST", "/api/v1/read",
               [&device, &model](const ApiRequest& request, httplib::Response& response) {
                   BodyError error;
                   json body;
                   bool bitmaps = false;
                   if (!ParseJsonObject(request.body, body, error, true) || !WantsBitmaps(request, bitmaps, error))
                       return SendError(response, error);
                   if (!body.empty())
                       return SendError(response, 400, "a read takes no fields");
                   std::string failure;
                   // Blocks until the worker has read the flash or the wait limit passes. The
                   // revisions to protect are taken when the job starts, so a label edited during
                   // the read keeps its edit, while an unwritten edit from before it gives way to
                   // the flash's record. The exception is a record found erased whose label the
                   // database knows: that label stays.
                   if (const Refusal refusal = device.ReadBack(failure); refusal != Refusal::None)
                       return SendRefusal(response, refusal, device.Device());
                   if (!failure.empty())
                       return SendError(response, 502, failure);
                   SendJson(response, 200, AllLabelsJson(model, bitmaps));
               });

    router.Add(Role::Viewer, "GET", "/api/v1/snapshot.png", [&device](const ApiRequest&, httplib::Response& response) {
        std::vector<LabelTile> tiles;
        std::string failure;
        // Reads the flash into a store of its own, so the picture shows what the device holds, not
        // edits still pending. It needs the worker idle: during a write it is refused as busy.
        if (const Refusal refusal = device.Snapshot(tiles, failure); refusal != Refusal::None)
            return SendRefusal(response, refusal, device.Device());
        // A failed read leaves `tiles` empty, so it must be answered before the picture is built.
        if (!failure.empty())
            return SendError(response, 502, failure);
        SendPicture(response, tiles);
    });
}
