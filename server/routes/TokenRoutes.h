#pragma once
// The access tokens as the HTTP interface shows them: whose token a request
// carries. (They are added and revoked on the host: panelmark-server token.)
#include "server/routes/Handler.h"

void GetWhoAmI(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
