// The server's memory, in-process against the simulator: what the database
// keeps across a restart, the audit trail, the history with revert, and the
// shows.
#include "ServerFixture.h"
#include "TslBytes.h"
#include "labels/image/FlashImage.h"
#include "support/Has.h"
#include "support/ScriptedPeer.h"
#include "support/TestPorts.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace
{
// Each test starts the simulator and the server on ports of its own, makes changes over HTTP and
// then looks at the labels, the audit, the history or the flash. The state directory and the
// simulator outlive a restart of the server, so what is found afterwards came from the database or
// from the flash. Restart does that in one step; a test that has to act while the server is away
// does the steps itself.
class Memory : public ServerTest
{
  protected:
    // The server started again on the same state directory.
    void Restart(int devicePort, ServerOptions options = {})
    {
        // The old server object is gone before the next one is made, so two never work on the same
        // state directory. The options are not remembered: a test with TSL inputs has to pass them
        // again, or the new server does not listen for them.
        StopServer();
        server.reset();
        StartServer(devicePort, options);
    }

    // The query is appended as it stands, so it has to bring its own question mark.
    json Audit(const std::string& query = "")
    {
        const Reply reply = Get("/api/v1/audit" + query);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.object["entries"];
    }

    // POST `path` (a recall or a revert), then its write once it has ended.
    json ApplyAndWait(const std::string& path)
    {
        // 202 means the write was only started, so the flash may be read only after the wait
        // below.
        const Reply started = Call("POST", path);
        EXPECT_EQ(started.status, 202) << started.body;
        EXPECT_TRUE(started.object["write"].is_object()) << started.body;
        return WaitForWriteEnd(started.object["write"].value("id", 0u));
    }
};

TEST_F(Memory, WhatTheDeviceGotFromAnotherProgramIsAdoptedAndAudited)
{
    const int devicePort = TestPorts::ServerMemory.At(0);
    StartDevice(devicePort);
    StartServer(devicePort);
    // Slots 5 and 6 are both written once, then only slot 6 is edited again. That leaves one slot
    // in step with the flash and one with a pending edit when the server stops.
    ASSERT_EQ(Put("/api/v1/labels/5", {{"text", "Server"}}).status, 200);
    ASSERT_EQ(Put("/api/v1/labels/6", {{"text", "Pending"}}).status, 200);
    ASSERT_EQ(WriteAndWait()["state"], "done");
    ASSERT_EQ(Put("/api/v1/labels/6", {{"text", "Kept"}}).status, 200);
    // Stopped by hand instead of through Restart, because the flash has to change before the
    // server is back.
    StopServer();
    server.reset();

    // The editor writes both names while the server is away.
    for (const auto& [slot, text] : {std::pair{5, "Editor"}, std::pair{6, "Other"}}) {
        // A name record is 32 bytes, filled with zeros, so nothing of the former name stays behind
        // the new one. The copy does not check the length: a text here must fit the record.
        std::vector<uint8_t> record(32, 0);
        std::copy(text, text + std::strlen(text), record.begin());
        // Records lie one after the other by slot, so slot 5 begins 160 bytes into the region and
        // slot 6 at 192.
        Simulator().WriteFlash(NameRegionStart + uint32_t(slot) * 32, record);
    }
    StartServer(devicePort);
    // Slot 5's text was written: the flash's new one is taken. Slot 6 held an
    // edit not yet written: the edit stays, pending.
    EXPECT_EQ(Get("/api/v1/labels/5").object["text"], "Editor");
    EXPECT_EQ(Get("/api/v1/labels/6").object["text"], "Kept");
    EXPECT_EQ(Get("/api/v1/labels/6").object["state"], "pending");
    // The adopted text is audited with the origin "device", and its former value is what the
    // server had stored, not what the flash held.
    const json adopted = Audit("?slot=5&origin=device");
    ASSERT_EQ(adopted.size(), 1u) << adopted.dump();
    EXPECT_EQ(adopted[0]["before"]["text"], "Server");
    EXPECT_EQ(adopted[0]["after"]["text"], "Editor");
    // The foreign text for slot 6 did not replace the edit, so there is no change to list.
    EXPECT_EQ(Audit("?slot=6&origin=device").size(), 0u);
    // The pending edit overwrites the other program's "Other", while the adopted name of slot 5
    // stays as it was.
    EXPECT_EQ(WriteAndWait()["state"], "done");
    EXPECT_EQ(NameRecord(6), "Kept");
    EXPECT_EQ(NameRecord(5), "Editor");
}

TEST_F(Memory, TheAuditListsEveryChangeWithItsOriginAndAddress)
{
    const int devicePort = TestPorts::ServerMemory.At(1);
    StartDevice(devicePort);
    StartServer(devicePort);
    // The limit is given so that the entries are not cut to a shorter page: the counts below are
    // differences from this one.
    const size_t before = Audit("?limit=1000").size(); // what the start-up read adopted
    const size_t slot1 = Audit("?slot=1").size();
    // The header marks the change as made by the web page. The next request, without it, is listed
    // as "api".
    Call("PUT", "/api/v1/labels/1", R"({"text":"Page","colour":"#FF0000"})", {{"X-Panelmark-Origin", "web"}});
    ASSERT_EQ(Put("/api/v1/labels/1", {{"text", "Api"}}).status, 200);
    ASSERT_EQ(Call("PUT", "/api/v1/labels.csv", "slot,source,text,colour\r\n2,,File,#00FF00\r\n",
                   {{"Content-Type", "text/csv"}})
                  .status,
              200);
    ASSERT_EQ(Put("/api/v1/style", {{"bold", true}}).status, 200);
    ASSERT_EQ(Put("/api/v1/labels/1", {{"text", "Api"}}).status, 200); // the same: no change, no entry

    const json all = Audit("?limit=1000");
    // Five requests, four entries: the repeated PUT of the same text adds none.
    ASSERT_EQ(all.size(), before + 4) << all.dump();
    // A null in `afterValue` or `beforeValue` means "not compared". The first edits of slots 1 and
    // 2 leave the former value open, as it is whatever the start-up read brought. The change of
    // the style has no slot, so there null is the value expected.
    const struct {
        json slot;
        const char* origin;
        json beforeValue, afterValue;
    } expected[] = {
        {1, "web", nullptr, {{"text", "Page"}, {"colour", "#FF0000"}}},
        {1, "api", {{"text", "Page"}, {"colour", "#FF0000"}}, {{"text", "Api"}, {"colour", "#FF0000"}}},
        {2, "csv", nullptr, {{"text", "File"}, {"colour", "#00FF00"}}},
        {nullptr, "style", nullptr, nullptr},
    };
    for (size_t i = 0; i < std::size(expected); ++i) {
        // Without an order asked for, entries come oldest first, so the new ones begin right after
        // those counted at the start.
        const json& entry = all[before + i];
        SCOPED_TRACE(entry.dump());
        EXPECT_EQ(entry["slot"], expected[i].slot);
        EXPECT_EQ(entry["origin"], expected[i].origin);
        EXPECT_EQ(entry["client"], "127.0.0.1");
        EXPECT_EQ(entry["token"], "admin");
        if (expected[i].afterValue.is_object()) {
            // The whole label is compared, not only the field that was sent: the second PUT gave
            // just a text, yet its entry carries the colour #FF0000 on both sides.
            EXPECT_EQ(entry["after"], expected[i].afterValue);
            if (expected[i].beforeValue.is_object()) {
                EXPECT_EQ(entry["before"], expected[i].beforeValue);
            }
        }
    }
    // The style's entry holds other fields than a label's, so only the one that was changed is
    // looked at.
    EXPECT_EQ(all[before + 3]["before"]["bold"], false);
    EXPECT_EQ(all[before + 3]["after"]["bold"], true);

    // Filters and pages.
    EXPECT_EQ(Audit("?slot=1").size(), slot1 + 2);
    EXPECT_EQ(Audit("?origin=csv").size(), 1u);
    EXPECT_EQ(Audit("?since=2999-01-01").size(), 0u);
    EXPECT_EQ(Audit("?until=2000-01-01T00:00:00Z").size(), 0u);
    // `next` is the place to go on from. The second request drops the origin filter, so the entry
    // after the web one is the api one of the same slot.
    const Reply page = Get("/api/v1/audit?slot=1&origin=web&limit=1");
    ASSERT_TRUE(page.object["next"].is_number()) << page.body;
    const json second = Audit("?slot=1&limit=1&after=" + page.object["next"].dump());
    EXPECT_EQ(page.object["entries"][0]["origin"], "web");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]["origin"], "api");
    // The newest first, paged backwards by `before`.
    const Reply newest = Get("/api/v1/audit?slot=1&order=newest&limit=1");
    ASSERT_EQ(newest.object["entries"].size(), 1u) << newest.body;
    EXPECT_EQ(newest.object["entries"][0]["origin"], "api");
    // Going backwards, the same `next` is given as `before` instead of `after`.
    const json older = Audit("?slot=1&limit=1&before=" + newest.object["next"].dump());
    ASSERT_EQ(older.size(), 1u);
    EXPECT_EQ(older[0]["origin"], "web");
    // Each of these must be refused and not replaced by a default, or a mistyped filter would look
    // like a valid but wrong list.
    for (const char* bad : {"?slot=x", "?limit=0", "?since=yesterday", "?after=-1", "?before=0", "?order=up"})
        EXPECT_EQ(Get(std::string("/api/v1/audit") + bad).status, 400) << bad;

    const Reply csv = Get("/api/v1/audit.csv?origin=web");
    EXPECT_EQ(csv.status, 200);
    // Slots count from 0 and sources from 1, so slot 1 is "In 2". The line's start is left out of
    // the comparison because it varies from run to run.
    EXPECT_TRUE(Has(csv.body, ",1,In 2,,,Page,#FF0000,web,127.0.0.1,admin\r\n")) << csv.body;
    EXPECT_TRUE(Has(Get("/metrics").body, "panelmark_database_bytes ")) << "the database's size";
}

TEST_F(Memory, AWriteIsKeptAndARevertPutsItsLabelsBackInTheFlash)
{
    const int devicePort = TestPorts::ServerMemory.At(2);
    StartDevice(devicePort);
    StartServer(devicePort);
    // The first write holds slot 3 as "First"; the second changes slots 3 and 4. Going back to the
    // first must therefore undo two slots.
    ASSERT_EQ(Put("/api/v1/labels/3", {{"text", "First"}}).status, 200);
    ASSERT_EQ(WriteAndWait()["state"], "done");
    ASSERT_EQ(Put("/api/v1/labels/3", {{"text", "Second"}, {"colour", "#0000FF"}}).status, 200);
    ASSERT_EQ(Put("/api/v1/labels/4", {{"text", "Also"}}).status, 200);
    ASSERT_EQ(WriteAndWait()["state"], "done");
    ASSERT_EQ(NameRecord(3), "Second");

    const json writes = Get("/api/v1/history").object["writes"];
    // At least two, as the list is read from its newest end and the test needs only the last two
    // writes.
    ASSERT_GE(writes.size(), 2u) << writes.dump();
    const json& last = writes[0];
    EXPECT_EQ(last["outcome"], "done");
    EXPECT_EQ(last["mode"], "changed");
    // Only the slots that the write changed are listed, with their values on both sides.
    ASSERT_EQ(last["slots"].size(), 2u) << last.dump();
    EXPECT_EQ(last["slots"][0]["slot"], 3);
    EXPECT_EQ(last["slots"][0]["before"]["text"], "First");
    EXPECT_EQ(last["slots"][0]["after"], (json{{"text", "Second"}, {"colour", "#0000FF"}}));
    // Writes are listed newest first, so index 1 is the one made before the last.
    const std::string first = writes[1]["id"].dump();
    // A write keeps all 99 labels, not just the changed ones, which is what lets a revert restore
    // the full set.
    EXPECT_EQ(Get("/api/v1/history/" + first).object["labels"].size(), 99u);
    EXPECT_EQ(Get("/api/v1/history/999999").status, 404);

    const json write = ApplyAndWait("/api/v1/history/" + first + "/revert");
    EXPECT_EQ(write["state"], "done") << write.dump();
    EXPECT_EQ(NameRecord(3), "First");
    EXPECT_EQ(ColourRecord(3), ColourRecord(5)); // the colour of the others again
    // The revert also wrote slot 4, so it is in step with the flash and not left pending.
    EXPECT_EQ(Get("/api/v1/labels/4").object["state"], "written");
    // Only slots 3 and 4 differed from the old write. The other 97 labels were already equal and
    // get no entry.
    const json reverted = Audit("?origin=revert");
    EXPECT_EQ(reverted.size(), 2u) << reverted.dump();
}

TEST_F(Memory, AShowIsSavedChangedRecalledExportedAndDeleted)
{
    const int devicePort = TestPorts::ServerMemory.At(3);
    StartDevice(devicePort);
    StartServer(devicePort);
    // The reader is open before the first show is saved, as the replay at the end needs each
    // change from the start.
    EventReader events(port, server->Token());
    ASSERT_TRUE(events.WaitOpen());
    ASSERT_EQ(Put("/api/v1/labels/0", {{"text", "Morning cam"}}).status, 200);
    Reply saved = Call("POST", "/api/v1/shows", R"({"name":"Morning","style":true})");
    ASSERT_EQ(saved.status, 201) << saved.body;
    const std::string morning = "/api/v1/shows/" + saved.object["id"].dump();
    EXPECT_EQ(saved.object["withStyle"], true);
    EXPECT_EQ(Call("POST", "/api/v1/shows", R"({"name":"Morning"})").status, 409);
    for (const char* bad : {R"({})", R"({"name":""})", R"({"name":"A","extra":1})", R"({"name":"a\u0001"})"})
        EXPECT_EQ(Call("POST", "/api/v1/shows", bad).status, 400) << bad;

    // Text, colour and style all move away from what "Morning" holds, so the recall has each of
    // the three to bring back.
    ASSERT_EQ(Put("/api/v1/labels/0", {{"text", "Evening cam"}, {"colour", "#00FF00"}}).status, 200);
    ASSERT_EQ(Put("/api/v1/style", {{"bold", true}}).status, 200);
    ASSERT_EQ(WriteAndWait()["state"], "done");
    ASSERT_EQ(Call("POST", "/api/v1/shows", R"({"name":"Evening"})").status, 201);

    // Only slots that differ are in the list. Slot 0 is the only one edited since the show was
    // saved.
    const json diff = Get(morning + "/diff").object;
    ASSERT_EQ(diff["slots"].size(), 1u) << diff.dump();
    EXPECT_EQ(diff["slots"][0]["show"]["text"], "Morning cam");
    EXPECT_EQ(diff["slots"][0]["current"]["text"], "Evening cam");
    EXPECT_EQ(diff["slots"][0]["flash"], "written");

    const json write = ApplyAndWait(morning + "/recall");
    EXPECT_EQ(write["state"], "done") << write.dump();
    EXPECT_EQ(NameRecord(0), "Morning cam");
    // Slot 1 was not touched, so an equal colour record means the green is gone from slot 0.
    EXPECT_EQ(ColourRecord(0), ColourRecord(1));
    EXPECT_EQ(Get("/api/v1/style").object["bold"], false) << "the show's style";
    EXPECT_EQ(Get(morning + "/diff").object["slots"].size(), 0u);
    EXPECT_EQ(Audit("?origin=show&slot=0").size(), 1u);

    // Renamed, listed, exported, imported, deleted.
    EXPECT_EQ(Call("PATCH", morning, R"({"name":"Evening"})").status, 409);
    // The rename to "Evening" was refused because that show exists. The id stays the same, so
    // `morning` goes on naming the renamed show.
    EXPECT_EQ(Call("PATCH", morning, R"({"name":"Dawn"})").status, 200);
    const json shows = Get("/api/v1/shows").object["shows"];
    ASSERT_EQ(shows.size(), 2u);
    EXPECT_EQ(shows[0]["name"], "Dawn");
    EXPECT_EQ(shows[1]["name"], "Evening");
    const Reply file = Get(morning + ".csv");
    EXPECT_TRUE(Has(file.body, "0,In 1,Morning cam,")) << file.body;
    // The name comes in the query, as the CSV has no place for it. The file lists only slot 0.
    const Reply imported = Call("POST", "/api/v1/shows.csv?name=Night",
                                "slot,source,text,colour\r\n0,,Night cam,#FFFFFF\r\n", {{"Content-Type", "text/csv"}});
    ASSERT_EQ(imported.status, 201) << imported.body;
    const json night = Get("/api/v1/shows/" + imported.object["id"].dump()).object;
    EXPECT_EQ(night["labels"][0]["text"], "Night cam");
    // Slots that the file does not mention are filled from the current labels.
    EXPECT_EQ(night["labels"][1]["text"], Get("/api/v1/labels/1").object["text"]);
    EXPECT_EQ(Call("DELETE", morning).status, 204);
    EXPECT_EQ(Get(morning).status, 404);
    // A show's id has one spelling only, without a leading zero.
    EXPECT_EQ(Get("/api/v1/shows/012").status, 404);

    // Every change of the list went out as an event with the show it
    // changed (not the list); refusals did not. Applied in order to the
    // list as it began (empty), they give the list as it ends.
    const json remaining = Get("/api/v1/shows").object["shows"];
    StopServer();
    // The stream ends with the server. Waiting for that makes sure no event is still on its way
    // when the list is read.
    ASSERT_TRUE(WaitUntil([&] { return events.Ended(); }, WaitLimit));
    std::vector<std::string> changes;
    std::map<std::string, json> byName;
    for (const EventReader::Event& event : events.Events()) {
        if (event.name != "shows")
            continue;
        changes.push_back(event.data["change"]);
        const json& show = event.data["show"];
        // Removes the show by its id, not its name, because a rename arrives under the new name.
        // "Morning" is erased when "Dawn" comes with the same id; looking for the name would leave
        // both. The erase hands back the next iterator, so the loop does not use one that is no
        // longer valid.
        for (auto it = byName.begin(); it != byName.end();)
            it = (*it).second["id"] == show["id"] ? byName.erase(it) : std::next(it);
        // A deleted show has been taken out above and must not be put back.
        if (event.data["change"] != "deleted")
            byName[show["name"]] = show;
    }
    EXPECT_EQ(changes, (std::vector<std::string>{"saved", "saved", "renamed", "saved", "deleted"}))
        << "saved twice, renamed, imported, deleted";
    // The map is sorted by name, which is also the order expected of the server's list: "Evening",
    // then "Night".
    json applied = json::array();
    for (const auto& [name, show] : byName)
        applied.push_back(show);
    EXPECT_EQ(applied, remaining);
}

TEST_F(Memory, TslsLastTextOutlivesARestart)
{
    const int devicePort = TestPorts::ServerMemory.At(4);
    const int tslPort = TestPorts::ServerMemory.At(5);
    StartDevice(devicePort);
    ServerOptions options;
    options.tslUdp = tslPort;
    StartServer(devicePort, options);
    const Bytes packet = Packet50(0, {Dmsg(7, 0, Ascii("Studio A"))});
    // UDP gives no confirmation, so a successful send does not mean the server has read the text.
    // The label is polled for it.
    ASSERT_TRUE(SendDatagram("127.0.0.1", 0, tslPort, packet));
    ASSERT_TRUE(WaitUntil([&] { return Get("/api/v1/labels/7").object["text"] == "Studio A"; }, WaitLimit));
    const json fromTsl = Audit("?origin=tsl");
    ASSERT_EQ(fromTsl.size(), 1u);
    EXPECT_EQ(fromTsl[0]["client"], "127.0.0.1");

    Restart(devicePort, options);
    // The edit makes the two outcomes differ: if the server had forgotten the text, the same
    // packet would put "Studio A" back.
    ASSERT_EQ(Put("/api/v1/labels/7", {{"text", "Edited here"}}).status, 200);
    ASSERT_TRUE(SendDatagram("127.0.0.1", 0, tslPort, packet));
    // A label that stays as it is gives nothing to wait for, so the counter shows that the packet
    // was handled. The line end in the search keeps 1 from matching 10.
    ASSERT_TRUE(WaitUntil([&] { return Has(Get("/metrics").body, "panelmark_tsl_repeats_total 1\n"); }, WaitLimit));
    EXPECT_EQ(Get("/api/v1/labels/7").object["text"], "Edited here");
}

// Two controllers name the same display: each one's text is a repeat for
// itself alone, before a restart and after it.
TEST_F(Memory, ATslTextIsARepeatOnlyForTheInputThatSentIt)
{
    const int devicePort = TestPorts::ServerMemory.At(6);
    StartDevice(devicePort);
    ServerOptions options;
    for (const char* name : {"studio-a", "studio-b"}) {
        TslInputSettings input;
        input.name = name;
        input.transportGiven = true;
        // The list is still empty for the first input, so it gets port index 7 and the second gets
        // 8. `send` relies on this when it adds the input's number to 7.
        input.port = TestPorts::ServerMemory.At(options.tslInputs.empty() ? 7 : 8);
        options.tslInputs.push_back(input);
    }
    // A failed ASSERT in here leaves only the lambda, not the test. The waits after each call
    // catch a packet that was not sent.
    const auto send = [&](int input) {
        ASSERT_TRUE(SendDatagram("127.0.0.1", 0, TestPorts::ServerMemory.At(7 + input),
                                 Packet50(0, {Dmsg(7, 0, Ascii("Studio A"))})));
    };
    // Returns the result instead of asserting, so that the caller's ASSERT can end the test.
    const auto repeats = [&](int count) {
        return WaitUntil(
            [&] { return Has(Get("/metrics").body, "panelmark_tsl_repeats_total " + std::to_string(count) + "\n"); },
            WaitLimit);
    };
    StartServer(devicePort, options);
    send(0);
    ASSERT_TRUE(WaitUntil([&] { return Get("/api/v1/labels/7").object["text"] == "Studio A"; }, WaitLimit));

    Restart(devicePort, options);
    ASSERT_EQ(Put("/api/v1/labels/7", {{"text", "Edited here"}}).status, 200);
    send(0);
    ASSERT_TRUE(repeats(1));
    EXPECT_EQ(Get("/api/v1/labels/7").object["text"], "Edited here");
    // The text equals the one from the first input, but this input has sent nothing yet. It
    // therefore replaces "Edited here".
    send(1); // the other input's first: an edit
    ASSERT_TRUE(WaitUntil([&] { return Get("/api/v1/labels/7").object["text"] == "Studio A"; }, WaitLimit));

    ASSERT_EQ(Put("/api/v1/labels/7", {{"text", "Edited again"}}).status, 200);
    Restart(devicePort, options);
    send(1);
    // Again 1 and not 2: the counter starts anew with each server, while the remembered texts do
    // not.
    ASSERT_TRUE(repeats(1));
    EXPECT_EQ(Get("/api/v1/labels/7").object["text"], "Edited again");
    // One edit for each input; the two repeats are not audited.
    EXPECT_EQ(Audit("?origin=tsl").size(), 2u);
}

TEST_F(Memory, ARestoreBringsBackABackupsLabelsAndShowsWhileTheServerRuns)
{
    const int devicePort = TestPorts::ServerMemory.At(50);
    StartDevice(devicePort);
    StartServer(devicePort);
    // The backup is taken with slot 2 written, slot 3 still pending and one show saved. All three
    // are then changed, so nothing checked after the restore can be a leftover.
    ASSERT_EQ(Put("/api/v1/labels/2", {{"text", "Restored me"}}).status, 200);
    ASSERT_EQ(WriteAndWait()["state"], "done");
    ASSERT_EQ(Put("/api/v1/labels/3", {{"text", "Unwritten"}}).status, 200);
    const Reply kept = Call("POST", "/api/v1/shows", R"({"name":"Kept"})");
    ASSERT_EQ(kept.status, 201);
    const Reply backup = Get("/api/v1/backup");
    ASSERT_EQ(backup.status, 200);

    ASSERT_EQ(Put("/api/v1/labels/2", {{"text", "Later"}}).status, 200);
    ASSERT_EQ(Put("/api/v1/labels/3", {{"text", "Later too"}}).status, 200);
    // The flash now holds the later texts, which is why both labels count as pending after the
    // restore.
    ASSERT_EQ(WriteAndWait()["state"], "done");
    ASSERT_EQ(Call("DELETE", "/api/v1/shows/" + kept.object["id"].dump()).status, 204);
    ASSERT_EQ(Call("POST", "/api/v1/shows", R"({"name":"Later show"})").status, 201);

    // Files that are not a backup of this server are refused, nothing changed.
    const std::string newer = dir.File("newer.db");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // SQLite opens it.
    std::ofstream(newer, std::ios::binary) << backup.body;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
    // Raises only the version number. The file is otherwise a valid backup, so the version alone
    // must be the cause of the refusal.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
    // Closed before the file is read back, so that SQLite has finished with it.
    sqlite3_close(db);
    std::ifstream newerFile(newer, std::ios::binary);
    const std::string newerBody{std::istreambuf_iterator<char>(newerFile), {}};
    // `says` is a piece of the message, so that each refusal is known to come from the intended
    // check: four of the rows with 400 would look alike by status.
    const struct {
        std::string type, body;
        int status;
        const char* says;
    } refused[] = {
        {"text/plain", backup.body, 415, "application/vnd.sqlite3"},
        {"application/vnd.sqlite3", "", 400, "empty"},
        {"application/octet-stream", "label,text\r\n", 400, "not a database"},
        {"application/vnd.sqlite3", newerBody, 400, "newer"},
        {"application/vnd.sqlite3", backup.body.substr(0, 4096), 400, "not a database"},
        // Longer than any other body may be, yet read whole and judged.
        {"application/octet-stream", std::string(size_t(3) << 20, 'x'), 400, "not a database"},
    };
    for (const auto& c : refused) {
        const Reply reply = Call("PUT", "/api/v1/restore", c.body, {{"Content-Type", c.type}});
        EXPECT_EQ(reply.status, c.status) << c.type << ": " << reply.body;
        EXPECT_TRUE(Has(reply.body, c.says)) << reply.body;
        // `File("")` gives the directory itself. A message passed on from the database could name
        // it.
        EXPECT_FALSE(Has(reply.body, dir.File(""))) << "no path of the server's: " << reply.body;
    }
    // One of the refused bodies was a whole backup and another a part of one, so a restore begun
    // too early would show here as "Restored me".
    EXPECT_EQ(Get("/api/v1/labels/2").object["text"], "Later");

    const Reply restored = Call("PUT", "/api/v1/restore", backup.body, {{"Content-Type", "application/vnd.sqlite3"}});
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(restored.object["restored"]["shows"], 1);
    // The restore changes the database and not the flash. Slot 2 is "Restored me" against "Later"
    // there, slot 3 "Unwritten" against "Later too".
    EXPECT_EQ(restored.object["restored"]["pending"], 2) << "2 and 3 differ from the flash";
    // The former database is kept beside the live one. The answer gives the bare file name,
    // without the directory.
    EXPECT_EQ(restored.object["kept"], "panelmark.db.before-restore");
    EXPECT_TRUE(std::filesystem::exists(server->Service().Store()->Path() + ".before-restore"));
    const json shows = Get("/api/v1/shows").object["shows"];
    // The shows are replaced, not merged: "Later show" is gone.
    ASSERT_EQ(shows.size(), 1u);
    EXPECT_EQ(shows[0]["name"], "Kept");
    for (const auto& [slot, text] : {std::pair{2, "Restored me"}, std::pair{3, "Unwritten"}}) {
        const json label = Get("/api/v1/labels/" + std::to_string(slot)).object;
        EXPECT_EQ(label["text"], text);
        EXPECT_EQ(label["state"], "pending");
    }
    ASSERT_EQ(WriteAndWait()["state"], "done");
    EXPECT_EQ(NameRecord(2), "Restored me");
    EXPECT_EQ(NameRecord(3), "Unwritten");

    // The live database holds the restored contents: they outlive a restart.
    ASSERT_EQ(Put("/api/v1/labels/4", {{"text", "After the restore"}}).status, 200);
    Restart(devicePort);
    EXPECT_EQ(Get("/api/v1/labels/2").object["text"], "Restored me");
    EXPECT_EQ(Get("/api/v1/labels/4").object["text"], "After the restore");
    EXPECT_EQ(Get("/api/v1/shows").object["shows"].size(), 1u);
}

} // namespace
