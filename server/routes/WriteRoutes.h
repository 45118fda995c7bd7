#pragma once
// Writes of the labels into the device's flash: the last one's state, and a
// new one started.
#include "server/routes/Handler.h"

void GetWrite(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void PostWrite(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
