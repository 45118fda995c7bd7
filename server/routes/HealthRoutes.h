#pragma once
// What a monitoring system asks, without a token: whether the process
// serves, whether the device and its flash are well, and the counters.
#include "server/routes/Handler.h"

void GetHealth(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void GetLive(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void GetMetrics(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
