// The event stream, read by a client on another thread.
#include "ServerFixture.h"
#include "support/TestPorts.h"

namespace
{
// The tests make changes through the API while an EventReader collects the server's events on
// another thread, then compare the two. Stopping the server ends the stream; once Ended() holds,
// nothing more arrives and the list can be checked by position, from the front and from the back.
class Events : public ServerTest
{
};

TEST_F(Events, ComeInTheOrderThingsHappened)
{
    StartDevice(TestPorts::Server.At(100));
    StartServer(TestPorts::Server.At(100));
    EventReader events(port, server->Token());
    ASSERT_TRUE(events.WaitOpen());

    Put("/api/v1/labels/0", {{"text", "One"}});
    Call("PUT", "/api/v1/labels/1", R"({"colour":"#FF0000"})", {{"X-Panelmark-Origin", "web"}});
    Put("/api/v1/style", {{"size", 12}});
    const json write = WriteAndWait();
    ASSERT_EQ(write["state"], "done");
    // The device's event (its flash now whole) follows the write's end: the
    // stop must not come between them.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::vector<EventReader::Event> seen = events.Events();
            return std::any_of(seen.begin(), seen.end(), [](const EventReader::Event& e) {
                return e.name == "device" && e.data.value("flash", "") == "complete";
            });
        },
        WaitLimit));
    StopServer();
    ASSERT_TRUE(WaitUntil([&] { return events.Ended(); }, WaitLimit));

    const std::vector<EventReader::Event> all = events.Events();
    ASSERT_GE(all.size(), 5u);
    for (size_t i = 1; i < all.size(); ++i)
        EXPECT_GT(all[i].id, all[i - 1].id);
    EXPECT_EQ(all[0].name, "label");
    EXPECT_EQ(all[0].data["slot"], 0);
    EXPECT_EQ(all[0].data["text"], "One");
    EXPECT_EQ(all[0].data["origin"], "api");
    EXPECT_EQ(all[0].data["state"], "pending");
    EXPECT_EQ(all[1].data["origin"], "web");
    EXPECT_EQ(all[1].data["colour"], "#FF0000");
    EXPECT_EQ(all[2].name, "style");
    EXPECT_EQ(all[2].data["size"], 12);

    // The write: running first, its pages counted up, done last, as GET gives it.
    std::vector<json> writes;
    for (const EventReader::Event& event : all)
        if (event.name == "write")
            writes.push_back(event.data);
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(writes.front()["state"], "running");
    // Each event says whose it is: the one switcher's.
    for (const EventReader::Event& event : all)
        EXPECT_EQ(event.data["device"], "default") << event.name;
    writes.back().erase("device");
    EXPECT_EQ(writes.back(), write);
    for (size_t i = 1; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i]["id"], write["id"]);
        EXPECT_GE(writes[i]["done"], writes[i - 1]["done"]);
        EXPECT_LE(writes[i]["done"], writes[i]["total"]);
    }
    // Then the device: its flash, blank before, now holds every label.
    EXPECT_EQ(all.back().name, "device");
    EXPECT_EQ(all.back().data["flash"], "complete") << all.back().data.dump();
    EXPECT_EQ(all[all.size() - 2].name, "write");
}

TEST_F(Events, AReconnectingReaderGetsWhatItMissed)
{
    StartDevice(TestPorts::Server.At(101));
    StartServer(TestPorts::Server.At(101));
    Put("/api/v1/labels/0", {{"text", "Seen"}});
    Put("/api/v1/labels/1", {{"text", "Missed"}});
    Put("/api/v1/labels/2", {{"text", "Missed too"}});
    // The events so far, the start-up ones included.
    const uint64_t last = server->Service().Events().LastId();

    // The reader claims to have seen the first edit. If the last id is 9, the edits are 7, 8 and
    // 9; sending 7 must bring 8 and 9.
    EventReader events(port, server->Token(), {{"Last-Event-ID", std::to_string(last - 2)}});
    // The stop comes only after both have arrived, since it ends the stream.
    ASSERT_TRUE(events.WaitFor(2));
    StopServer();
    ASSERT_TRUE(WaitUntil([&] { return events.Ended(); }, WaitLimit));
    const std::vector<EventReader::Event> all = events.Events();
    // Exactly two: the event named in the header is not sent again.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].data["text"], "Missed");
    EXPECT_EQ(all[1].data["text"], "Missed too");
}

} // namespace
