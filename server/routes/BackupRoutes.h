#pragma once
// The database as a file: a consistent copy of it while the server runs, and
// its contents replaced by such a copy.
#include "server/routes/Handler.h"
#include "server/store/DatabaseRestore.h"

#include <cstddef>

// The longest body of a restore (PUT /api/v1/restore), bytes: the longest
// database a restore takes.
inline constexpr size_t MaxRestoreBytes = size_t(MaxDatabaseBytes);

void GetBackup(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
void PutRestore(const RouteContext& context, const ApiRequest& request, httplib::Response& response);
