#pragma once
// The labels: each one as JSON, edits one at a time or as a list, the
// label-set file, and the pictures of the labels as they stand.
#include "server/routes/Handler.h"

void GetLabels(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void PatchLabels(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void GetLabel(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void PutLabel(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void GetLabelFile(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void PutLabelFile(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void GetLabelPicture(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void GetPreview(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
