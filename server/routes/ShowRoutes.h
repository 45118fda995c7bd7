#pragma once
// The shows: named label sets (with the style when asked), saved, renamed,
// changed by a label-set file, compared with the labels, recalled, deleted.
#include "server/routes/Handler.h"

void GetShows(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void PostShow(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void PostShowFile(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void GetShow(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void PatchShow(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void DeleteShow(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void PostRecall(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void GetShowFile(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void PutShowFile(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void GetShowDiff(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
