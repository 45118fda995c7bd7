/*
 * Reports the last write to the device and starts a new one through the unit's DeviceWorker, both
 * answered in WriteJson's form.
 */
#include "server/routes/WriteRoutes.h"

#include "server/json/JsonViews.h"
#include "server/json/RequestBody.h"
#include "server/routes/CommonAnswers.h"
#include "server/switcher/LabelService.h"

void GetWrite(const RouteContext& context, const ApiRequest&, httplib::Response& response)
{
    SendJson(response, 200, WriteJson(context.Unit().Device().LastWrite()));
}

void PostWrite(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    DeviceWorker& device = context.Unit().Device();
    BodyError error;
    nlohmann::json body;
    // Stands unless ParseWriteMode puts another mode in its place.
    WriteMode mode = WriteMode::Changed;
    if (!ParseJsonObject(request.body, body, error, true) || !ParseWriteMode(body, mode, error))
        return SendError(response, error);
    // The page's Write is a person's; a control system's waits for the budget of erases.
    const Result<WriteStatus> accepted = device.Write(mode, request.origin == EditOrigin::Web, request.who.name);
    if (!accepted)
        return SendFailure(response, accepted.Why());
    // 202 says the write is accepted, not that it is finished; GetWrite shows the state of the
    // last one.
    SendJson(response, 202, WriteJson(*accepted));
}
