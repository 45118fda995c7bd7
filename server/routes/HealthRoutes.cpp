#include "server/routes/HealthRoutes.h"

#include "server/json/JsonViews.h"
#include "server/routes/CommonAnswers.h"
#include "server/store/ServerStore.h"
#include "server/switcher/LabelService.h"

namespace
{
// One switcher's health: its status ("ok", "absent" or the flash's state),
// and whether it is so.
nlohmann::json HealthOf(const DeviceStatus& device, bool& healthy)
{
    const char* connected = device.connected ? "connected" : device.configured ? "absent" : "unconfigured";
    healthy = false;
    if (!device.connected)
        return {{"status", "absent"}, {"device", connected}, {"reason", device.flashProblem}};
    if (device.flash != FlashState::Complete)
        return {{"status", FlashStateName(device.flash)}, {"device", connected}, {"reason", device.flashProblem}};
    healthy = true;
    return {{"status", "ok"}, {"device", connected}, {"flash", FlashStateName(device.flash)}};
}
} // namespace

// Healthy: the device answers and its flash holds every label whole. With
// several switchers, each is told by its name, those not answering named
// as unreachable, and the server is up (200) while one of them answers.
void GetHealth(const RouteContext& context, const ApiRequest&, httplib::Response& response)
{
    const std::vector<SwitcherRegistry::Entry> switchers = context.service.Switchers().All();
    nlohmann::json body;
    int status = 200;
    if (switchers.size() == 1) {
        bool healthy = false;
        body = HealthOf(switchers.front()->Device().Device(), healthy);
        status = healthy ? 200 : 503;
    } else {
        nlohmann::json devices = nlohmann::json::array(), unreachable = nlohmann::json::array();
        int reachable = 0, healthy = 0;
        for (const SwitcherRegistry::Entry& switcher : switchers) {
            const DeviceStatus device = switcher->Device().Device();
            bool ok = false;
            nlohmann::json one = HealthOf(device, ok);
            one["name"] = switcher->Name();
            devices.push_back(std::move(one));
            healthy += ok ? 1 : 0;
            reachable += device.connected ? 1 : 0;
            if (!device.connected)
                unreachable.push_back(switcher->Name());
        }
        status = reachable > 0 ? 200 : 503;
        body = {{"status", healthy == int(switchers.size()) && reachable > 0 ? "ok"
                           : reachable > 0                                   ? "degraded"
                                                                             : "absent"},
                {"devices", devices},
                {"unreachable", unreachable}};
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
    MetricsGauges gauges;
    for (const SwitcherRegistry::Entry& switcher : service.Switchers().All()) {
        const DeviceStatus device = switcher->Device().Device();
        gauges.switchers.push_back(
            {switcher->Name(), device.connected, device.busy, device.link, device.wear, device.heldUntil});
    }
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
