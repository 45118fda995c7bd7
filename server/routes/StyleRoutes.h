#pragma once
// The style every label shares, and the faces it may name.
#include "server/routes/Handler.h"

void GetStyle(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void PutStyle(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void GetFonts(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
