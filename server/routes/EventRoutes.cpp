/*
 * Answers with a stream of events that httplib pulls piece by piece after the handler has
 * returned. The checks that can refuse a reader run first, because the status is fixed once the
 * body starts. Each later call waits on the hub, filters what it gets and moves a shared cursor
 * on.
 */
#include "server/routes/EventRoutes.h"

#include "server/json/JsonViews.h"
#include "server/switcher/LabelService.h"

#include <algorithm>
#include <memory>
#include <optional>

void GetEvents(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    EventHub& hub = context.service.Events();
    // One switcher's events (?device=NAME), or those of every switcher the
    // token reaches.
    std::optional<std::string> only;
    if (request.http.has_param("device")) {
        only = request.http.get_param_value("device");
        if (!context.service.Switchers().Find(*only))
            return SendError(response, 404, "there is no switcher named \"" + *only + "\"",
                             {{"devices", context.service.Switchers().Names()}});
        if (!request.who.Reaches(*only))
            return SendError(response, 403,
                             "the token \"" + request.who.name + "\" may reach only the switchers " +
                                 request.who.DevicesText() + "; not " + *only,
                             {{"devices", request.who.devices}});
    }
    // Copies the name and the identity: the stream calls this after the handler has returned, when
    // the request may be gone.
    const auto wanted = [only, who = request.who](const ServerEvent& event) {
        return only ? event.switcher == *only : who.Reaches(event.switcher);
    };
    // The reader counted here is given back by the release callback below, so no early return may
    // come in between.
    if (!hub.AddReader(context.http.maxStreams))
        return SendError(response, 503, "too many event streams are open");
    // From now on, or after the last event a reconnecting reader saw.
    auto cursor = std::make_shared<uint64_t>(hub.LastId());
    const std::string last = request.http.get_header_value("Last-Event-ID");
    // At most 19 digits fit a uint64_t, so stoull cannot overflow. An id ahead of the hub is cut
    // back: 500 with the hub at 120 gives 120.
    if (!last.empty() && last.size() < 20 && last.find_first_not_of("0123456789") == std::string::npos)
        *cursor = std::min<uint64_t>(std::stoull(last), *cursor);
    auto opened = std::make_shared<bool>(false);
    response.status = 200;
    response.set_chunked_content_provider(
        "text/event-stream",
        [&hub, cursor, opened, wanted, keepAlive = context.http.keepAlive](size_t, httplib::DataSink& sink) {
            std::string out;
            if (!*opened) {
                *opened = true;
                out = ": events after " + std::to_string(*cursor) + "\n\n";
            } else {
                const EventHub::Batch batch = hub.Wait(*cursor, keepAlive);
                // Events left in a closed hub are written first; a later call that finds none ends
                // the stream.
                if (batch.closed && batch.events.empty()) {
                    sink.done();
                    return true;
                }
                if (batch.lost)
                    out += ": events lost after " + std::to_string(*cursor) + "\n\n";
                for (const auto& event : batch.events) {
                    // The cursor passes unwanted events too, or the next wait would start before
                    // them again.
                    if (wanted(event->Event()))
                        out += FormatEvent(*event);
                    *cursor = event->Event().id;
                }
                if (out.empty())
                    out = ":\n\n";
            }
            return sink.write(out.data(), out.size());
        },
        [&hub](bool) { hub.RemoveReader(); });
}
