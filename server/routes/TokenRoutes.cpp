#include "server/routes/TokenRoutes.h"

// Whose token the request carries, and what it may do.
void GetWhoAmI(const RouteContext&, const ApiRequest& request, httplib::Response& response)
{
    nlohmann::json answer = {{"name", request.who.name}, {"role", RoleName(request.who.role)}};
    if (!request.who.devices.empty())
        answer["devices"] = request.who.devices;
    SendJson(response, 200, answer);
}
