#include "server/routes/TokenRoutes.h"

// Whose token the request carries, and what it may do.
void GetWhoAmI(const RouteContext&, const ApiRequest& request, httplib::Response& response)
{
    SendJson(response, 200, {{"name", request.who.name}, {"role", RoleName(request.who.role)}});
}
