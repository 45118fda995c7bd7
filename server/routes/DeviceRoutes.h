#pragma once
// The device: its state, its address, and what its flash holds (the names
// and colours read back, the picture of every label as the flash holds it).
#include "server/routes/Handler.h"

void GetDevice(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void PutDeviceAddress(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void PostRead(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void GetSnapshot(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
