#pragma once
#include "server/Router.h"
#include "server/store/ServerStore.h"

#include <cstddef>

class LabelService;

// The longest database a restore takes (PUT /api/v1/restore), bytes.
inline constexpr size_t MaxRestoreBytes = size_t(64) << 20;

// Who sends `request`, for the audit: "web" or "api" (or `origin` when
// given), the client's address, the token's name.
ChangeSource SourceOf(const ApiRequest& request, const std::string& origin = "");

// The audit trail, the history of writes and revert, the shows, the backup
// and the restore.
void AddStoreRoutes(Router& router, LabelService& service);
