// The event hub on its own, without a socket: what it keeps for the
// streams (by count and by bytes), what a reader that fell behind learns,
// the subscribers told in order, and each event's text made once however
// many streams send it.
#include "server/events/EventHub.h"
#include "server/json/JsonViews.h"
#include "server/metrics/Metrics.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{
ShowChanged Show(int64_t id, size_t nameLength = 10)
{
    return {ShowChange::Saved, {id, std::string(nameLength, 'n'), "2026-01-01T00:00:00.000Z", false}};
}

std::vector<uint64_t> Ids(const EventHub::Batch& batch)
{
    std::vector<uint64_t> ids;
    for (const auto& event : batch.events)
        ids.push_back(event->Event().id);
    return ids;
}
} // namespace

TEST(EventHub, KeepsTheLastEventsByCountAndByBytes)
{
    const size_t oneShow = EventBytes(ServerEvent{1, DefaultSwitcher, Show(1)});
    struct Case {
        const char* what;
        size_t keep, keepBytes;
        int published;
        size_t nameLength;
        std::vector<uint64_t> kept; // after event 0
        bool lost;
    };
    const Case cases[] = {
        {"fewer than both bounds: all", 4, 100 * oneShow, 3, 10, {1, 2, 3}, false},
        {"the count bounds them", 4, 100 * oneShow, 6, 10, {3, 4, 5, 6}, true},
        {"the bytes bound them", 100, 3 * oneShow, 6, 10, {4, 5, 6}, true},
        {"one larger than the bound: the newest is kept all the same", 100, oneShow, 2, 1000, {2}, true},
    };
    for (const Case& c : cases) {
        EventHub hub(c.keep, c.keepBytes);
        for (int i = 1; i <= c.published; ++i)
            hub.Publish(Show(i, c.nameLength));
        EXPECT_EQ(hub.LastId(), uint64_t(c.published)) << c.what;
        const EventHub::Batch batch = hub.Wait(0, std::chrono::milliseconds(0));
        EXPECT_EQ(Ids(batch), c.kept) << c.what;
        EXPECT_EQ(batch.lost, c.lost) << c.what;
        EXPECT_EQ(hub.KeptCount(), c.kept.size()) << c.what;
        EXPECT_LE(hub.KeptBytes(), std::max(c.keepBytes, EventBytes(batch.events.back()->Event()))) << c.what;
        // A reader that saw the newest but one gets the newest alone.
        EXPECT_EQ(Ids(hub.Wait(uint64_t(c.published - 1), std::chrono::milliseconds(0))),
                  std::vector<uint64_t>{uint64_t(c.published)})
            << c.what;
    }
}

// Saving thousands of shows once kept every list of shows an event carried:
// now each event carries its show, and what the hub keeps stays bounded.
TEST(EventHub, ThousandsOfShowsKeepWhatTheHubKeepsBounded)
{
    EventHub hub;
    for (int i = 1; i <= 10000; ++i)
        hub.Publish(Show(i, 40));
    EXPECT_EQ(hub.KeptCount(), EventHub::KeepEvents);
    EXPECT_LE(hub.KeptBytes(), EventHub::KeepBytes);
    const nlohmann::json last = EventJson(hub.Wait(9999, std::chrono::milliseconds(0)).events.at(0)->Event());
    EXPECT_EQ(last, (nlohmann::json{{"change", "saved"},
                                    {"device", "default"},
                                    {"show",
                                     {{"id", 10000},
                                      {"name", std::string(40, 'n')},
                                      {"saved", "2026-01-01T00:00:00.000Z"},
                                      {"withStyle", false}}}}));
}

TEST(EventHub, SubscribersAreToldEveryEventInItsOrder)
{
    EventHub hub;
    std::vector<std::pair<uint64_t, std::string>> told;
    hub.Subscribe([&](const ServerEvent& event) { told.push_back({event.id, EventName(event)}); });
    Metrics metrics;
    hub.Subscribe([&](const ServerEvent& event) { metrics.Count(event); });

    LabelView label;
    label.slot = 0;
    hub.Publish(LabelChanged{label, EditOrigin::Tsl, std::nullopt});
    hub.Publish(StyleChanged{});
    WriteStatus write;
    write.state = WriteState::Running;
    hub.Publish(WriteChanged{write});
    write.state = WriteState::Done;
    write.durationMs = 300;
    write.pagePrograms = 7;
    hub.Publish(WriteChanged{write});
    hub.Publish(DeviceChanged{});
    hub.Publish(WearChanged{});
    hub.Publish(Show(1));
    EXPECT_EQ(told,
              (std::vector<std::pair<uint64_t, std::string>>{
                  {1, "label"}, {2, "style"}, {3, "write"}, {4, "write"}, {5, "device"}, {6, "wear"}, {7, "shows"}}));

    // The metrics count an edit for each label event, a write at its end.
    const std::string text = metrics.Render({});
    EXPECT_NE(text.find("panelmark_label_edits_total{device=\"default\",origin=\"tsl\"} 1\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("panelmark_writes_total{device=\"default\",mode=\"changed\",outcome=\"ok\"} 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("panelmark_pages_programmed_total{device=\"default\"} 7\n"), std::string::npos) << text;
}

TEST(EventHub, AnEventsTextIsMadeOnceForEveryStream)
{
    EventHub hub;
    hub.Publish(Show(1));
    const std::shared_ptr<const KeptEvent> kept = hub.Wait(0, std::chrono::milliseconds(0)).events.at(0);
    std::atomic<int> made{0};
    std::vector<std::thread> streams;
    std::vector<std::string> sent(8);
    for (size_t i = 0; i < sent.size(); ++i)
        streams.emplace_back([&, i] {
            sent[i] = kept->Text([&](const ServerEvent& event) {
                ++made;
                return "id: " + std::to_string(event.id);
            });
        });
    for (std::thread& stream : streams)
        stream.join();
    EXPECT_EQ(made, 1);
    for (const std::string& text : sent)
        EXPECT_EQ(text, "id: 1");

    // The stream's frame, made at the first send and the same one after.
    hub.Publish(StyleChanged{LabelStyle{}, std::string("desk")});
    const std::shared_ptr<const KeptEvent> style = hub.Wait(1, std::chrono::milliseconds(0)).events.at(0);
    const std::string& frame = FormatEvent(*style);
    EXPECT_EQ(frame.rfind("id: 2\nevent: style\ndata: {", 0), 0u) << frame;
    EXPECT_NE(frame.find("\"token\":\"desk\""), std::string::npos) << frame;
    EXPECT_EQ(frame.substr(frame.size() - 3), "}\n\n");
    EXPECT_EQ(&FormatEvent(*style), &frame);
}
