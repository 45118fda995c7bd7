#pragma once
#include "labels/image/FlashContents.h"
#include "labels/model/LabelDocument.h"
#include "labels/model/Style.h"
#include "labels/render/Cuts.h"
#include "server/events/DeviceState.h"
#include "server/events/ServerEvents.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

class KeptEvent;
struct LabelFeed;
struct LabelFollow;
struct RouterReport;
struct TslInputStatus;

// The JSON forms of the interface: labels, the style, the device and writes.

// {"input", "display", "screen", "since", "until", "endedBy"}
nlohmann::json FeedJson(const LabelFeed& feed);
// {"router", "destination" or "input" (numbered from 1), "source" (the input
// named, from 1; null before the router said), "short", "cut", "since"}
nlohmann::json FollowJson(const LabelFollow& follow);
// The label as taken (LabelModel::ViewOf: with its feed and its follow); its
// bitmap when it was taken with it.
nlohmann::json LabelJson(const LabelView& label);
// Null when nothing is cut.
nlohmann::json CutJson(const LabelCuts& cuts);
nlohmann::json StyleJson(const LabelStyle& style);
nlohmann::json DeviceJson(const DeviceStatus& device);
// The flash's wear, the budget and the hold; null without a recognised chip.
nlohmann::json DeviceWearJson(const DeviceStatus& device);
// "2025-05-01T12:34:56Z"
std::string IsoTime(std::chrono::system_clock::time_point when);
nlohmann::json WriteJson(const WriteStatus& write);
// Each TSL input's state; `brief`: its name, transport, whether it is
// connected and its last packet only (for /healthz).
nlohmann::json TslInputsJson(const std::vector<TslInputStatus>& inputs, bool brief = false);
// Every router followed: {"name", "protocol", "connected", "since", "lostSince", "reason"}; unless
// `brief` also "address", "connections", "messages", "dropped".
nlohmann::json RoutersJson(const std::vector<RouterReport>& routers, bool brief = false);

// {"id", "name", "saved", "withStyle"}: a show in a list of shows.
nlohmann::json ShowSummaryJson(const ShowSummary& show);

// The event's data on the stream: for a label its JSON with "origin" (and
// "token"), the style (with "token"), the write and the device as GET gives
// them, the wear as the device's "wear", a show's change as {"change", "show"}.
nlohmann::json EventJson(const ServerEvent& event);
// The event as a Server-Sent Events stream carries it: made once, by the
// first stream that sends it.
const std::string& FormatEvent(const KeptEvent& event);

// One line of JSON; bytes that are not UTF-8 come out as U+FFFD.
std::string JsonText(const nlohmann::json& value);

// {"error": message}
nlohmann::json ErrorJson(const std::string& message);

std::string Base64(const uint8_t* bytes, size_t length);
