/*
 * Turns the server's state into JSON and text: labels, styles, device and write status, routers,
 * TSL inputs, shows and events. Small name and time helpers feed the object builders, and
 * EventJson reuses those builders, so an event has the same shape as the matching view plus a few
 * keys of its own. Missing values are mostly written as null, while some keys, such as a label's
 * bitmap or token, appear only when there is something to put in them. The functions keep no state
 * of their own. JsonText is the step from JSON to text, and FormatEvent frames that text for an
 * event stream.
 */
#include "server/json/JsonViews.h"

#include "server/routers/FollowMarks.h"
#include "server/routers/RouterClient.h"
#include "server/routers/RouterState.h"
#include "server/tsl/TslFeeds.h"
#include "server/tsl/TslListener.h"

#include "flash/DataFlashEngine.h"
#include "flash/WearJson.h"
#include "labels/model/LabelSetFile.h"
#include "server/events/EventHub.h"

#include <algorithm>
#include <ctime>

const char* WriteStateName(WriteState state)
{
    switch (state) {
    case WriteState::None: return "none";
    case WriteState::Running: return "running";
    case WriteState::Done: return "done";
    case WriteState::Failed: return "failed";
    case WriteState::Held: return "held";
    }
    // Reached only by a value outside the enumerators. Having no default case lets the compiler
    // warn when a state is added without a name.
    return "";
}

const char* WriteModeName(WriteMode mode)
{
    // Any mode other than Full is reported as "changed", so a third mode would need its own case
    // here.
    return mode == WriteMode::Full ? "full" : "changed";
}

std::string NoChipAnswers(const std::string& address)
{
    // Without an address nothing can have been asked, so the text says how to set one instead of
    // blaming the chip.
    if (address.empty())
        return std::string(NoDeviceConfigured) + ": an administrator sets its address on the page, with PUT "
                                                 "/api/v1/device/address or with panelmark-server set-device ADDR";
    return "no recognised flash chip answers at " + address;
}

std::string Base64(const uint8_t* bytes, size_t length)
{
    static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((length + 2) / 3 * 4);
    for (size_t i = 0; i < length; i += 3) {
        // Bytes past the end count as zero, and '=' then stands for the characters they would have
        // filled. The single byte 0x4D gives n = 0x4D0000, the indexes 19 and 16, and so "TQ==".
        const uint32_t n = uint32_t(bytes[i]) << 16 | (i + 1 < length ? uint32_t(bytes[i + 1]) << 8 : 0) |
                           (i + 2 < length ? uint32_t(bytes[i + 2]) : 0);
        out += Alphabet[n >> 18 & 63];
        out += Alphabet[n >> 12 & 63];
        out += i + 1 < length ? Alphabet[n >> 6 & 63] : '=';
        out += i + 2 < length ? Alphabet[n & 63] : '=';
    }
    return out;
}

nlohmann::json CutJson(const LabelCuts& cuts)
{
    // A label with nothing cut is null, so a reader can test the value itself without looking at
    // each side.
    if (!cuts.Any())
        return nullptr;
    return {{"left", cuts.left},         {"right", cuts.right},     {"top", cuts.top},    {"bottom", cuts.bottom},
            {"replaced", cuts.replaced}, {"tooLong", cuts.tooLong}, {"text", cuts.Text()}};
}

nlohmann::json FeedJson(const LabelFeed& feed)
{
    const auto time = [](const std::optional<std::chrono::system_clock::time_point>& when) {
        // Both branches are made json explicitly, because a conditional needs one common type.
        return when ? nlohmann::json(IsoTime(*when)) : nlohmann::json(nullptr);
    };
    return {
        {"input", feed.input},
        {"display", feed.display},
        {"screen", feed.screen ? nlohmann::json(*feed.screen) : nlohmann::json(nullptr)},
        {"since", time(feed.since)},
        {"until", time(feed.until)},
        {"endedBy", feed.until ? nlohmann::json(OriginName(feed.endedBy)) : nlohmann::json(nullptr)},
    };
}

nlohmann::json FollowJson(const LabelFollow& follow)
{
    nlohmann::json json = {{"router", follow.router}};
    // The kind picks the key, so exactly one of "destination" and "input" is present, and a reader
    // learns the kind from which one it finds.
    json[follow.kind == FollowKind::Destination ? "destination" : "input"] = PanelNumber(follow.port);
    // A negative input means that no source is known and becomes null; it must not reach
    // PanelNumber. The port above goes through the same conversion, so both use one numbering.
    json["source"] = follow.input >= 0 ? nlohmann::json(PanelNumber(follow.input)) : nlohmann::json(nullptr);
    json["short"] = follow.shortName;
    json["cut"] = follow.cut.empty() ? nlohmann::json(nullptr) : nlohmann::json(follow.cut);
    json["since"] = follow.since ? nlohmann::json(IsoTime(*follow.since)) : nlohmann::json(nullptr);
    return json;
}

nlohmann::json LabelJson(const LabelView& view)
{
    // The slot must be one that has a binding, since the result is dereferenced at once.
    const SlotBinding& binding = *BindingOfSlot(view.slot);
    nlohmann::json label = {
        {"slot", view.slot},
        {"source", SourceCaption(view.slot)},
        {"group", std::string(binding.Caption)},
        {"section", SectionName(binding.Section)},
        {"text", view.text},
        {"colour", ColourText(view.colour)},
        {"state", StateName(view.state)},
        {"flash", LabelInFlashName(view.flash)},
        {"cut", CutJson(view.cuts)},
        {"feed", view.feed ? FeedJson(*view.feed) : nlohmann::json(nullptr)},
        {"follow", view.follow ? FollowJson(*view.follow) : nlohmann::json(nullptr)},
    };
    // What the device's name record holds and reads back, where it is not the text.
    if (const std::string stored = NameRecord::Stored(view.text); stored != view.text)
        label["nameRecord"] = stored;
    // The key is left out when there is no bitmap, unlike cut, feed and follow, which are null
    // then.
    if (view.bitmap)
        label["bitmap"] = Base64(view.bitmap->Bytes(), LabelBitmap::ByteCount);
    return label;
}

nlohmann::json StyleJson(const LabelStyle& style)
{
    return {{"font", style.FontName},     {"size", style.FontSize},       {"bold", style.FontBold},
            {"adjust", style.FontAdjust}, {"fixed", style.FixedBkgdSize}, {"width", style.BkgdWidth}};
}

std::string IsoTime(std::chrono::system_clock::time_point when)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    // UTC, to match the Z in the format; the reentrant call fills the caller's struct and shares
    // no static buffer between threads.
    gmtime_r(&seconds, &utc);
    // A time with a four-digit year takes 20 characters and the NUL. Fractions of a second are not
    // shown.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

namespace
{
// Shared by the device view and the wear event, so both describe wear alike.
nlohmann::json WearJsonOf(const std::optional<WearFigures>& figures, const FlashBudgetOptions& budget,
                          const std::optional<std::chrono::system_clock::time_point>& heldUntil)
{
    // No figures give null. The device view passes that on, while EventJson replaces it with an
    // empty object.
    if (!figures)
        return nullptr;
    nlohmann::json wear = WearJson(*figures);
    wear["budget"] = {{"burst", budget.burst}, {"lifeYears", budget.lifeYears}};
    wear["heldUntil"] = heldUntil ? nlohmann::json(IsoTime(*heldUntil)) : nullptr;
    return wear;
}
} // namespace

nlohmann::json DeviceWearJson(const DeviceStatus& device)
{
    return WearJsonOf(device.wear, device.budget, device.heldUntil);
}

std::string SilenceText(const DeviceStatus& device)
{
    if (!device.silentSince)
        return "";
    // This text is in the server's local time, unlike the UTC that IsoTime writes for the same
    // moment in DeviceJson.
    const auto localDay = [](std::chrono::system_clock::time_point when, std::tm& local) {
        const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
        localtime_r(&seconds, &local);
    };
    std::tm since{}, today{};
    localDay(*device.silentSince, since);
    localDay(std::chrono::system_clock::now(), today);
    // The day of the year repeats every year, so the year is compared too. A silence that began
    // today shows only the time; an older one shows its date as well.
    const bool sameDay = since.tm_year == today.tm_year && since.tm_yday == today.tm_yday;
    char time[32];
    std::strftime(time, sizeof time, sameDay ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &since);
    // The counters run on across silences, so the figure at the start of this one is subtracted:
    // 12 now and 9 then make 3. The min keeps the unsigned result from wrapping if the counter is
    // the lower: 3 now and 5 then make 0.
    const uint64_t failed =
        device.link.writeFailures - std::min(device.link.writeFailures, device.atSilence.writeFailures);
    return "not answering at " + device.address + ":" + std::to_string(device.port) + " since " + time + " (" +
           std::to_string(failed) + (failed == 1 ? " write" : " writes") + " failed)";
}

nlohmann::json DeviceJson(const DeviceStatus& device)
{
    // Stays null unless the device is connected, so chip details held from earlier are not shown
    // as current.
    nlohmann::json chip = nullptr;
    if (device.connected)
        chip = {{"id", ChipIdText(device.chipId)}, {"name", device.chipName}, {"capacity", device.capacity}};
    const ExchangeCounters& l = device.link;
    nlohmann::json view = {
        {"address", device.address},
        {"port", device.port},
        {"configured", device.configured},
        {"connected", device.connected},
        {"chip", chip},
        {"busy", device.busy},
        {"autoWriteMs", device.autoWriteMs},
        {"link",
         {{"recoveredWrites", l.recoveredWrites},
          {"writeFailures", l.writeFailures},
          {"readFailures", l.readFailures},
          {"staleDatagrams", l.staleDatagrams},
          {"resentReads", l.resentReads},
          {"restartedReads", l.restartedReads}}},
        {"flash", FlashStateName(device.flash)},
        {"wear", DeviceWearJson(device)},
        {"silence", nullptr},
    };
    if (device.silentSince) {
        // The same clamped difference as in SilenceText, so "writesFailed" agrees with the number
        // in "text".
        const auto since = [&](uint64_t now, uint64_t then) { return now - std::min(now, then); };
        view["silence"] = {{"since", IsoTime(*device.silentSince)},
                           {"writesFailed", since(l.writeFailures, device.atSilence.writeFailures)},
                           {"readsFailed", since(l.readFailures, device.atSilence.readFailures)},
                           {"text", SilenceText(device)}};
    }
    // The key exists only while the flash state is not Complete; its absence means there is no
    // problem to tell.
    if (device.flash != FlashState::Complete)
        view["flashProblem"] = device.flashProblem;
    return view;
}

nlohmann::json WriteJson(const WriteStatus& write)
{
    nlohmann::json inFlash = nullptr;
    // Only a write that ended has counts to report. In the other states, Held included, inFlash is
    // null, which differs from an object full of zeros.
    if (write.state == WriteState::Done || write.state == WriteState::Failed) {
        inFlash = nlohmann::json::object();
        // The counts are indexed by the enumerator's value. A value added to LabelInFlash has to
        // be added to this list too, or its count is not reported.
        for (const LabelInFlash what :
             {LabelInFlash::Written, LabelInFlash::Old, LabelInFlash::Erased, LabelInFlash::Unknown})
            inFlash[LabelInFlashName(what)] = write.inFlash[size_t(what)];
    }
    return {
        {"id", write.id},
        {"mode", WriteModeName(write.mode)},
        {"auto", write.automatic},
        {"token", write.token},
        {"state", WriteStateName(write.state)},
        {"phase", write.phase},
        {"done", write.done},
        {"total", write.total},
        {"durationMs", write.durationMs},
        {"message", write.message},
        {"summary", write.summary},
        {"badPages", write.badPages},
        {"notes", write.notes},
        {"labelsWritten", write.labelsWritten},
        {"inFlash", inFlash},
    };
}

nlohmann::json ErrorJson(const std::string& message)
{
    return {{"error", message}};
}

std::string JsonText(const nlohmann::json& value)
{
    // Compact output, with non-ASCII characters left as they are. Bytes that are not valid UTF-8
    // become the replacement character; under the default handler dump would throw on them.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json RoutersJson(const std::vector<RouterReport>& routers, bool brief)
{
    const auto time = [](const std::optional<RouterStatus::Time>& when) {
        return when ? nlohmann::json(IsoTime(*when)) : nlohmann::json(nullptr);
    };
    nlohmann::json list = nlohmann::json::array();
    for (const RouterReport& r : routers) {
        const RouterStatus& s = r.status;
        // "since" and "lostSince" exclude each other: the connection state decides which may hold
        // a time. The reason of an earlier loss is likewise hidden while the router is connected.
        nlohmann::json view = {
            {"name", r.settings.name},
            {"protocol", RouterProtocolName(r.settings.protocol)},
            {"connected", s.connected},
            {"since", time(s.connected ? s.connectedSince : std::nullopt)},
            {"lostSince", time(s.connected ? std::nullopt : s.lostSince)},
            {"reason", s.connected || s.lostReason.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.lostReason)},
        };
        // The brief form leaves out the address and the counters and keeps only the name, protocol
        // and connection state.
        if (!brief) {
            view["address"] = r.settings.host + ":" + std::to_string(r.settings.port);
            view["connections"] = s.connections;
            view["messages"] = s.counters.taken;
            view["dropped"] = s.counters.Dropped();
        }
        list.push_back(std::move(view));
    }
    return list;
}

nlohmann::json TslInputsJson(const std::vector<TslInputStatus>& inputs, bool brief)
{
    nlohmann::json list = nlohmann::json::array();
    for (const TslInputStatus& i : inputs) {
        const TslCounters& c = i.counters;
        // Three answers are possible: connected, not connected, or null where the input gives no
        // such state.
        const std::optional<bool> connected = i.Connected();
        nlohmann::json view = {
            {"name", i.name},
            {"transport", TslTransportName(i.transport)},
            {"connected", connected ? nlohmann::json(*connected) : nlohmann::json(nullptr)},
            {"lastPacket", c.lastPacket ? nlohmann::json(IsoTime(*c.lastPacket)) : nlohmann::json(nullptr)},
        };
        if (!brief) {
            // Drops and refusals share one object, so their names must differ: a refusal with the
            // name of a drop would overwrite its count.
            nlohmann::json drops = nlohmann::json::object();
            for (size_t r = 0; r < TslDropKinds; ++r)
                drops[TslDropName(TslDrop(r))] = c.dropped[r];
            for (size_t r = 0; r < TslRefusalKinds; ++r)
                drops[TslRefusalName(TslRefusal(r))] = c.refused[r];
            view["address"] = i.address;
            view["framing"] = TslFramingName(i.format.framing);
            view["versions"] = i.format.versions.Text();
            view["screen"] = i.screen;
            view["packets"] = c.packets;
            view["texts"] = c.texts;
            view["repeats"] = i.repeats;
            view["unmapped"] = c.unmapped;
            view["ignored"] = c.ignored;
            view["drops"] = drops;
            // The connection figures depend on the transport: Tcp reports the connections open,
            // Connect its attempts and failures, and other transports neither.
            if (i.transport == TslTransport::Tcp)
                view["connections"] = c.connectionsOpen;
            if (i.transport == TslTransport::Connect) {
                view["connects"] = c.connects;
                view["connectFailures"] = c.connectFailures;
                // Null when no next attempt is scheduled.
                view["nextAttemptMs"] = c.nextAttemptIn ? nlohmann::json(c.nextAttemptIn->count()) : nullptr;
            }
        }
        list.push_back(std::move(view));
    }
    return list;
}

nlohmann::json ShowSummaryJson(const ShowSummary& show)
{
    return {{"id", show.id}, {"name", show.name}, {"saved", show.saved}, {"withStyle", show.withStyle}};
}

namespace
{
// Joins several lambdas into one visitor by inheriting their call operators. None of those passed
// below takes just any type, so a new kind of change does not compile until it has a lambda of its
// own.
template <class... Ts> struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Lets the template arguments be deduced from the lambdas, whose types cannot be written out.
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;
} // namespace

nlohmann::json EventJson(const ServerEvent& event)
{
    nlohmann::json data = std::visit(
        Overloaded{
            [](const LabelChanged& c) {
                nlohmann::json label = LabelJson(c.label);
                label["origin"] = OriginName(c.origin);
                // Only a change that carries a token gets the key, so a reader must expect it to
                // be missing.
                if (c.token)
                    label["token"] = *c.token;
                return label;
            },
            [](const StyleChanged& c) {
                nlohmann::json style = StyleJson(c.style);
                if (c.token)
                    style["token"] = *c.token;
                return style;
            },
            [](const WriteChanged& c) { return WriteJson(c.write); },
            [](const DeviceChanged& c) { return DeviceJson(c.device); },
            [](const WearChanged& c) { return WearJsonOf(c.wear, c.budget, c.heldUntil); },
            [](const ShowChanged& c) {
                // The type is spelled out because std::visit needs the same return type from each
                // lambda, and bare braces would not give one.
                return nlohmann::json{{"change", ShowChangeName(c.change)}, {"show", ShowSummaryJson(c.show)}};
            },
        },
        event.change);
    // Whose it is: the wear of a switcher without a recognised chip is that alone.
    if (!data.is_object())
        data = nlohmann::json::object();
    // Set last and on every event, whatever its kind, so that a reader can tell the switchers
    // apart.
    data["device"] = event.switcher;
    return data;
}

const std::string& FormatEvent(const KeptEvent& kept)
{
    // Server-sent event framing: one field a line, with a blank line to close the event. The data
    // must stay on one line, which holds because JsonText writes compactly and JSON escapes line
    // breaks inside strings.
    return kept.Text([](const ServerEvent& event) {
        return "id: " + std::to_string(event.id) + "\nevent: " + EventName(event) +
               "\ndata: " + JsonText(EventJson(event)) + "\n\n";
    });
}
