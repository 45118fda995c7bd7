/*
 * Sends the database as a download and replaces its contents from an upload. Each way goes through
 * a temporary file next to the database: GetBackup has the store write a copy, reads it into
 * memory and deletes it, and PutRestore writes the body to a file, has the label service restore
 * from it and deletes it. Nothing is restored until the media type and the body have passed their
 * checks.
 */
#include "server/routes/BackupRoutes.h"

#include "server/switcher/LabelService.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

void GetBackup(const RouteContext& context, const ApiRequest&, httplib::Response& response)
{
    // Shared by all requests and atomic, so two downloads at once get different names, such as
    // ".download-4242-1" and ".download-4242-2". The process id keeps two running servers apart.
    static std::atomic<uint64_t> downloads{0};
    const std::string file =
        context.store.Path() + ".download-" + std::to_string(::getpid()) + "-" + std::to_string(++downloads);
    // A failed copy may leave part of a file behind, so it is removed before the answer.
    if (const Outcome copied = context.store.Backup(file); !copied) {
        std::remove(file.c_str());
        return SendFailure(response, {copied.Why().kind, "the backup failed: " + copied.Why().reason});
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::remove(file.c_str());
    response.status = 200;
    response.set_header("Content-Disposition", "attachment; filename=\"panelmark.db\"");
    response.set_content(bytes.str(), "application/vnd.sqlite3");
}

// The database replaced by a backup's file: 200 with what was restored.
void PutRestore(const RouteContext& context, const ApiRequest& request, httplib::Response& response)
{
    const std::string type = request.http.get_header_value("Content-Type");
    // Drops parameters: "application/octet-stream; x=1" is compared as "application/octet-stream".
    // Without a semicolon find gives npos and substr keeps the whole text.
    const std::string media = type.substr(0, type.find(';'));
    if (media != "application/vnd.sqlite3" && media != "application/x-sqlite3" && media != "application/octet-stream")
        return SendError(response, 415,
                         "a restore takes a database file as GET /api/v1/backup gives it, sent as "
                         "application/vnd.sqlite3 (or application/octet-stream)");
    if (request.body.empty())
        return SendError(response, 400, "the body is empty: send the database file");
    static std::atomic<uint64_t> uploads{0};
    const std::string file =
        context.store.Path() + ".upload-" + std::to_string(::getpid()) + "-" + std::to_string(++uploads);
    {
        // The inner scope closes the file before RestoreStore is given its path.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(request.body.data(), std::streamsize(request.body.size()));
        // The flush pushes out buffered bytes, so a full disk shows here. A failed open or write
        // has already set the stream's error state and ends here too.
        if (!out.flush()) {
            std::remove(file.c_str());
            return SendError(response, 500, "the file could not be kept for the restore");
        }
    }
    const Result<RestoredStore> outcome = context.service.RestoreStore(file);
    // Removed before the outcome is looked at, so neither success nor failure leaves the upload
    // behind.
    std::remove(file.c_str());
    if (!outcome)
        return SendFailure(response, outcome.Why());
    const RestoreReport& report = outcome->report;
    // "migrated" tells that the file's schema was below this server's. "kept" is cut to the file
    // name, which leaves the server's directories out of the answer.
    SendJson(response, 200,
             {{"restored",
               {{"schema", report.schema},
                {"migrated", report.schema < StoreSchemaVersion},
                {"switchers", report.switchers},
                {"labels", report.labels},
                {"pending", outcome->pending},
                {"shows", report.shows},
                {"writes", report.writes},
                {"audit", report.audit}}},
              {"leftOut", report.leftOut},
              {"kept", std::filesystem::path(outcome->kept).filename().string()}});
}
