/*
 * Holds the server's HTTP interface as one constant array and hands it out; no request is handled
 * here. Router turns each row's pattern into a PathPattern, so a malformed pattern shows up as an
 * exception when the router is built, not when this compiles. A new route needs its row here and
 * its handler declared in one of the included headers. Because a pattern matches a path whole,
 * "/api/v1/labels/{slot}" and "/api/v1/labels/{slot}.png" never compete for a path, and neither
 * has to stand before the other. A row with Scope::Switcher can also be served under a switcher's
 * name, with the path NamedSwitcherPattern gives.
 */
#include "server/routes/RouteTable.h"

#include "server/routes/AuditRoutes.h"
#include "server/routes/BackupRoutes.h"
#include "server/routes/DeviceRoutes.h"
#include "server/routes/EventRoutes.h"
#include "server/routes/HealthRoutes.h"
#include "server/routes/HistoryRoutes.h"
#include "server/routes/LabelRoutes.h"
#include "server/routes/ShowRoutes.h"
#include "server/routes/StyleRoutes.h"
#include "server/routes/SwitcherRoutes.h"
#include "server/routes/TokenRoutes.h"
#include "server/routes/WriteRoutes.h"

namespace
{
// clang-format off
const Route Routes[] = {
    // The labels.
    {"GET",    "/api/v1/labels",                 Role::Viewer,   Scope::Switcher, GetLabels,        "every label in slot order (`?bitmap=1`: with their pictures)"},
    {"GET",    "/api/v1/labels/{slot}",          Role::Viewer,   Scope::Switcher, GetLabel,         "one label (`?bitmap=1`: with its picture)"},
    {"PUT",    "/api/v1/labels/{slot}",          Role::Operator, Scope::Switcher, PutLabel,         "a label's text, colour or both"},
    {"PATCH",  "/api/v1/labels",                 Role::Operator, Scope::Switcher, PatchLabels,      "several labels at once, checked whole before any changes"},
    {"GET",    "/api/v1/labels.csv",             Role::Viewer,   Scope::Switcher, GetLabelFile,     "the label-set file of the texts someone gave"},
    {"PUT",    "/api/v1/labels.csv",             Role::Operator, Scope::Switcher, PutLabelFile,     "the labels a label-set file names"},
    {"GET",    "/api/v1/labels/{slot}.png",      Role::Viewer,   Scope::Switcher, GetLabelPicture,  "a label as the multiviewer shows it"},
    {"GET",    "/api/v1/preview.png",            Role::Viewer,   Scope::Switcher, GetPreview,       "every label as it stands, pending ones included"},
    // The style.
    {"GET",    "/api/v1/style",                  Role::Viewer,   Scope::Switcher, GetStyle,         "the style every label shares"},
    {"PUT",    "/api/v1/style",                  Role::Admin,    Scope::Switcher, PutStyle,         "the style changed and saved in `Panelmark.ini`"},
    {"GET",    "/api/v1/fonts",                  Role::Viewer,   Scope::Server,   GetFonts,         "the installed faces"},
    // The switchers.
    {"GET",    "/api/v1/devices",                Role::Viewer,   Scope::Server,   GetDevices,       "every switcher with its state: connected, pending, last write, wear, held"},
    {"POST",   "/api/v1/devices",                Role::Admin,    Scope::Server,   PostDevice,       "a switcher added while the server runs"},
    {"DELETE", "/api/v1/devices/{name}",         Role::Admin,    Scope::Server,   DeleteDevice,     "a switcher removed while the server runs (its history kept)"},
    // The device.
    {"GET",    "/api/v1/device",                 Role::Viewer,   Scope::Switcher, GetDevice,        "the device's address, chip, wear and flash"},
    {"PUT",    "/api/v1/device/address",         Role::Admin,    Scope::Switcher, PutDeviceAddress, "the device's address, written to `itf_ip.ini`"},
    {"POST",   "/api/v1/read",                   Role::Operator, Scope::Switcher, PostRead,         "the names and colours read back from the device"},
    {"GET",    "/api/v1/snapshot.png",           Role::Viewer,   Scope::Switcher, GetSnapshot,      "every label as the flash holds it (reads the flash)"},
    // Writes.
    {"GET",    "/api/v1/write",                  Role::Viewer,   Scope::Switcher, GetWrite,         "the last write"},
    {"POST",   "/api/v1/write",                  Role::Operator, Scope::Switcher, PostWrite,        "a write started: of what changed, or of every label"},
    // The audit trail.
    {"GET",    "/api/v1/audit",                  Role::Viewer,   Scope::Switcher, GetAudit,         "the changes to the labels and the style, a page at a time"},
    {"GET",    "/api/v1/audit.csv",              Role::Viewer,   Scope::Switcher, GetAuditFile,     "every change a query finds, as CSV"},
    // The history of writes.
    {"GET",    "/api/v1/history",                Role::Viewer,   Scope::Switcher, GetHistory,       "the writes that ran, the newest first"},
    {"GET",    "/api/v1/history/{id}",           Role::Viewer,   Scope::Switcher, GetHistoryWrite,  "a write, with every label as it wrote them"},
    {"POST",   "/api/v1/history/{id}/revert",    Role::Operator, Scope::Switcher, PostRevert,       "the labels set as a write left them, then a write"},
    // The shows.
    {"GET",    "/api/v1/shows",                  Role::Viewer,   Scope::Switcher, GetShows,         "the shows, by name"},
    {"POST",   "/api/v1/shows",                  Role::Operator, Scope::Switcher, PostShow,         "the labels as they stand (and the style) saved as a show"},
    {"POST",   "/api/v1/shows.csv",              Role::Operator, Scope::Switcher, PostShowFile,     "a show of the labels with a label-set file's rows over them"},
    {"GET",    "/api/v1/shows/{id}",             Role::Viewer,   Scope::Switcher, GetShow,          "a show with its labels and style"},
    {"PATCH",  "/api/v1/shows/{id}",             Role::Operator, Scope::Switcher, PatchShow,        "a show renamed"},
    {"DELETE", "/api/v1/shows/{id}",             Role::Operator, Scope::Switcher, DeleteShow,       "a show deleted"},
    {"POST",   "/api/v1/shows/{id}/recall",      Role::Operator, Scope::Switcher, PostRecall,       "a show's labels set (its style too, by an admin), then a write"},
    {"GET",    "/api/v1/shows/{id}.csv",         Role::Viewer,   Scope::Switcher, GetShowFile,      "a show as a label-set file"},
    {"PUT",    "/api/v1/shows/{id}.csv",         Role::Operator, Scope::Switcher, PutShowFile,      "a show with a label-set file's rows over its labels"},
    {"GET",    "/api/v1/shows/{id}/diff",        Role::Viewer,   Scope::Switcher, GetShowDiff,      "where a show, the labels as they stand and the flash differ"},
    // The database as a file.
    {"GET",    "/api/v1/backup",                 Role::Admin,    Scope::Server,   GetBackup,        "a consistent copy of the database"},
    {"PUT",    "/api/v1/restore",                Role::Admin,    Scope::Server,   PutRestore,       "the database's contents replaced by such a copy"},
    // Events.
    {"GET",    "/api/v1/events",                 Role::Viewer,   Scope::Server,   GetEvents,        "every change as it happens (Server-Sent Events)"},
    // Tokens.
    {"GET",    "/api/v1/whoami",                 Role::Viewer,   Scope::Server,   GetWhoAmI,        "whose token the request carries, and its role"},
    // Health and metrics, without a token.
    {"GET",    "/healthz",                       Role::Open,     Scope::Server,   GetHealth,        "whether the device answers and its flash holds every label"},
    {"GET",    "/livez",                         Role::Open,     Scope::Server,   GetLive,          "whether the process serves"},
    {"GET",    "/metrics",                       Role::Open,     Scope::Server,   GetMetrics,       "the counters, in the Prometheus text format"},
};
// clang-format on
} // namespace

// Whatever is not Scope::Switcher comes out as "server", so a third value added to Scope would be
// called "server" too until it gets a branch of its own here. The result points to a string
// literal: it stays valid for the whole run and is not to be freed.
const char* ScopeName(Scope scope)
{
    return scope == Scope::Switcher ? "switcher" : "server";
}

// Swaps the leading "/api/v1" for SwitcherPathPrefix and keeps the rest, placeholders included:
// "/api/v1/labels/{slot}.png" becomes "/api/v1/devices/{name}/labels/{slot}.png". The rest begins
// with "/", which {name} does not take, so PathPattern accepts the joined text. The result has
// {name} as its first placeholder, so a handler must ask for its own values by name and not by
// position. A switcher's route should hold no {name} itself, or Match would record two values
// under that name; the one row that has it, the DELETE of a switcher, is of Scope::Server.
std::string NamedSwitcherPattern(std::string_view pattern)
{
    constexpr std::string_view api = "/api/v1";
    // Only the length of `api` counts here, seven characters; that the pattern begins with it is
    // for the caller to ensure, as every Scope::Switcher row of the table does. Other patterns
    // give no usable path: "/healthz" would leave "z" and make "/api/v1/devices/{name}z", which
    // PathPattern refuses because {name} takes a "z", and "/livez", with six characters, makes
    // substr throw std::out_of_range.
    return std::string(SwitcherPathPrefix) + std::string(pattern.substr(api.size()));
}

// The span views the static array and copies nothing, so the rows live as long as the program.
// Router depends on that: it keeps a pointer to a Route for each path it serves. A caller that
// passes rows of its own to Router has to keep them alive in the same way.
std::span<const Route> ServerRoutes()
{
    return Routes;
}
