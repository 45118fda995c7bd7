#pragma once
// The database as a file: a consistent copy of it while the server runs, and
// its contents replaced by such a copy.
#include "server/routes/Handler.h"

#include <cstddef>

// The longest database a restore takes (PUT /api/v1/restore), bytes.
inline constexpr size_t MaxRestoreBytes = size_t(64) << 20;

void GetBackup(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void PutRestore(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
