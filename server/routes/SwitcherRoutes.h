#pragma once
// The switchers the server drives, each with its state at a glance.
#include "server/routes/Handler.h"

#include <nlohmann/json.hpp>

class Switcher;

void GetDevices(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void PostDevice(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void DeleteDevice(const RouteContext& context, const ApiRequest& request, httplib::Response& response);

// One switcher as the list of switchers shows it: its name, its device's
// address and state, its pending labels, its last write, its wear and hold.
nlohmann::json SwitcherJson(Switcher& switcher);
