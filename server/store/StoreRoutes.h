#pragma once
#include "server/Router.h"
#include "server/store/ServerStore.h"

class LabelService;

// Who sends `request`, for the audit: "web" or "api" (or `origin` when
// given), the client's address, the token's name.
ChangeSource SourceOf(const ApiRequest& request, const std::string& origin = "");

// The audit trail, the history of writes and revert, the shows, the backup.
void AddStoreRoutes(Router& router, LabelService& service);
