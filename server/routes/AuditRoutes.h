#pragma once
// The audit trail: every change to a label or the style, a page at a time
// as JSON, or all that a query finds as CSV.
#include "server/routes/Handler.h"

void GetAudit(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void GetAuditFile(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
