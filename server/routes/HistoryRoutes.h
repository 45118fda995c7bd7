#pragma once
// The history of writes: each write that ran, and the labels set back as a
// write left them.
#include "server/routes/Handler.h"

void GetHistory(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void GetHistoryWrite(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void PostRevert(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
