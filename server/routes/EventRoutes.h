#pragma once
// The stream of Server-Sent Events: every change as it happens, numbered,
// resumed after the last one a reader saw.
#include "server/routes/Handler.h"

void GetEvents(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
