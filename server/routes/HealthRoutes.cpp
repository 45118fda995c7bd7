#include "server/routes/HealthRoutes.h"

#include "server/json/JsonViews.h"
#include "server/routes/CommonAnswers.h"
#include "server/store/ServerStore.h"
#include "server/switcher/LabelService.h"

// Healthy: the device answers and its flash holds every label whole.
void GetHealth(const RouteContext& context, const ApiRequest&, httplib::Response& response)
{
    const DeviceStatus device = context.service.Device().Device();
    const char* connected = device.connected ? "connected" : device.configured ? "absent" : "unconfigured";
    nlohmann::json body;
    int status = 200;
    if (!device.connected) {
        status = 503;
        body = {{"status", "absent"}, {"device", connected}, {"reason", device.flashProblem}};
    } else if (device.flash != FlashState::Complete) {
        status = 503;
        body = {{"status", FlashStateName(device.flash)}, {"device", connected}, {"reason", device.flashProblem}};
    } else {
        body = {{"status", "ok"}, {"device", connected}, {"flash", FlashStateName(device.flash)}};
    }
    // The TSL inputs are told, not judged: a controller away leaves the labels as they are.
    if (const std::vector<TslInputStatus> tsl = TslInputsOf(context); !tsl.empty())
        body["tsl"] = TslInputsJson(tsl, true);
    // And so are the routers: a router away leaves its labels with their last names.
    if (const std::vector<RouterReport> routers = RoutersOf(context); !routers.empty())
        body["routers"] = RoutersJson(routers, true);
    // So is what the memory warns of: the labels are kept whatever the clock says.
    if (const std::vector<std::string> warnings = context.store.Warnings(); !warnings.empty())
        body["database"] = {{"warnings", warnings}};
    SendJson(response, status, body);
}

// Alive: the process serves, whatever the device does.
void GetLive(const RouteContext&, const ApiRequest&, httplib::Response& response)
{
    SendJson(response, 200, {{"status", "ok"}});
}

void GetMetrics(const RouteContext& context, const ApiRequest&, httplib::Response& response)
{
    LabelService& service = context.service;
    const DeviceStatus device = service.Device().Device();
    MetricsGauges gauges;
    gauges.connected = device.connected;
    gauges.busy = device.busy;
    gauges.link = device.link;
    gauges.wear = device.wear;
    gauges.heldUntil = device.heldUntil;
    gauges.eventStreams = service.Events().Readers();
    gauges.databaseBytes = context.store.SizeBytes();
    gauges.databaseRowsChanged = context.store.RowsChanged();
    if (context.http.connections)
        gauges.http = context.http.connections();
    if (context.http.moreGauges)
        context.http.moreGauges(gauges);
    response.status = 200;
    response.set_content(service.Counters().Render(gauges), "text/plain; version=0.0.4; charset=utf-8");
}
