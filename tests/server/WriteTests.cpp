// Writes, reads and snapshots through the HTTP interface, checked against
// what the simulator's flash holds.
#include "ServerFixture.h"
#include "labels/image/FlashImage.h"
#include "labels/model/LabelSetFile.h"
#include "labels/render/Picture.h"
#include "support/Base64.h"
#include "support/Has.h"
#include "support/TestPorts.h"

#include <regex>

namespace
{
// Each test has a TestPorts offset of its own, from 50 to 59, which its simulator and server
// share. A new test needs an unused one.
class Writes : public ServerTest
{
  protected:
    // The running write's state once it is programming pages.
    json WaitForProgramming()
    {
        // Declared outside the lambda so that the last poll is both the value returned and the
        // text shown when the wait runs out.
        json write;
        EXPECT_TRUE(WaitUntil(
            [&] {
                write = Get("/api/v1/write").object;
                // Waiting for done above zero means that at least one step of programming is
                // finished, so an edit made after this call falls in the middle of the write.
                return write["phase"] == "program" && write["done"] > 0;
            },
            WaitLimit))
            << write.dump();
        return write;
    }
};

// Follows one edit through to the name record, the colour record and the bitmap page, then
// compares the picture drawn from the page with the PNG that the server gives out.
TEST_F(Writes, AnEditWrittenIsWhatTheFlashHolds)
{
    StartDevice(TestPorts::Server.At(50));
    StartServer(TestPorts::Server.At(50));
    ASSERT_EQ(Put("/api/v1/labels/206", {{"text", "Cam 7"}, {"colour", "#FF8000"}}).status, 200);

    const json write = WriteAndWait();
    EXPECT_EQ(write["state"], "done") << write.dump();
    EXPECT_EQ(write["mode"], "changed");
    EXPECT_EQ(write["done"], write["total"]);
    EXPECT_GT(write["total"], 0);
    EXPECT_EQ(write["message"], "");

    EXPECT_EQ(NameRecord(206), "Cam 7");
    // The record holds red in its lowest byte: #FF8000 is red FF, green 80 and blue 00, which
    // gives 0x000080FF.
    EXPECT_EQ(ColourRecord(206), 0x000080FFu);
    const json label = Get("/api/v1/labels/206").object;
    EXPECT_EQ(label["state"], "written");
    // The page holds the label's bitmap, bit order reversed past the header.
    const std::vector<uint8_t> page = Simulator().ReadFlash(BitmapRegionStart + 206 * 512, 512);
    const LabelPicture picture = PictureOfPage(std::span<const uint8_t, 512>(page.data(), 512), 0);
    const Reply png = Get("/api/v1/labels/206.png");
    ASSERT_EQ(png.status, 200);
    std::string drawn, error;
    LabelTile tile{SourceCaption(206), picture};
    ASSERT_TRUE(EncodePng(DrawLabelSheet({tile}, 1), drawn, error));
    EXPECT_NE(drawn, png.body); // the colour of the tile above is not the label's
    tile.label->colour = 0x000080FF;
    ASSERT_TRUE(EncodePng(DrawLabelSheet({tile}, 1), drawn, error));
    EXPECT_EQ(drawn, png.body);

    // A second write of what changed finds nothing to write.
    const json again = WriteAndWait();
    EXPECT_EQ(again["state"], "done");
    EXPECT_TRUE(Has(again["summary"], "nothing written")) << again.dump();
    // A write that finds nothing to do is still a write with an id of its own, so a client can
    // wait for it like any other.
    EXPECT_EQ(again["id"], write["id"].get<int>() + 1);
}

TEST_F(Writes, TheSnapshotShowsWhatTheFlashHolds)
{
    StartDevice(TestPorts::Server.At(51));
    StartServer(TestPorts::Server.At(51));
    Call("PATCH", "/api/v1/labels",
         json{{"labels", {{{"slot", 0}, {"text", "Left"}}, {{"slot", 62}, {"text", "PGM"}, {"colour", "#FF0000"}}}}}
             .dump());
    // A full write is needed for the comparison below: the preview draws the whole set, so the
    // pages of unedited labels have to be in the flash too.
    EXPECT_EQ(WriteAndWait("full")["state"], "done");
    const Reply snapshot = Get("/api/v1/snapshot.png");
    ASSERT_EQ(snapshot.status, 200) << snapshot.body;
    EXPECT_EQ(snapshot.Header("Content-Type"), "image/png");
    // Every label written: the flash draws the same picture as the set.
    EXPECT_EQ(snapshot.body, Get("/api/v1/preview.png").body);
    // The snapshot changed nothing of the set.
    EXPECT_EQ(Get("/api/v1/labels/0").object["text"], "Left");
    // Neither the full write nor the snapshot's reads may have broken a rule that the simulator
    // checks.
    EXPECT_EQ(Simulator().Violations(), 0u);
}

TEST_F(Writes, OneDeviceOperationAtATime)
{
    StartDevice(SlowDevice(TestPorts::Server.At(52)));
    StartServer(TestPorts::Server.At(52));
    const Reply started = Call("POST", "/api/v1/write", "");
    ASSERT_EQ(started.status, 202) << started.body;
    EXPECT_EQ(started.object["state"], "running");
    EXPECT_EQ(started.object["mode"], "changed");
    EXPECT_EQ(Get("/api/v1/device").object["busy"], true);

    EXPECT_EQ(Call("POST", "/api/v1/write", R"({"mode":"full"})").status, 409);
    EXPECT_EQ(Call("POST", "/api/v1/read").status, 409);
    EXPECT_EQ(Get("/api/v1/snapshot.png").status, 409);
    // Reading and editing the labels go on.
    EXPECT_EQ(Put("/api/v1/labels/3", {{"text", "Meanwhile"}}).status, 200);

    EXPECT_EQ(WaitForWriteEnd(started.object["id"])["state"], "done");
    // The worker says the write done before it lets the device go (it notes
    // the write and surveys the flash first): not busy a moment later.
    EXPECT_TRUE(WaitUntil([&] { return Get("/api/v1/device").object["busy"] == false; }, WaitLimit));
}

// A write works from the labels as they were when it began. Edits made meanwhile belong to the set
// and stay pending until the next write.
TEST_F(Writes, EditsDuringAWriteAreKeptForTheNext)
{
    StartDevice(SlowDevice(TestPorts::Server.At(53)));
    StartServer(TestPorts::Server.At(53));
    Put("/api/v1/labels/0", {{"text", "Before"}});
    const Reply started = Call("POST", "/api/v1/write", R"({"mode":"full"})");
    ASSERT_EQ(started.status, 202);
    // Without this wait the edits could arrive before the write has started on its pages, and the
    // test would prove nothing.
    WaitForProgramming();
    Put("/api/v1/labels/0", {{"text", "During"}});
    Put("/api/v1/labels/1", {{"colour", "#00FF00"}});

    EXPECT_EQ(WaitForWriteEnd(started.object["id"])["state"], "done");
    // The flash has the text from the start of the write, although the label was changed before
    // the write ended.
    EXPECT_EQ(NameRecord(0), "Before");
    // The read-back after the write did not take the edits away.
    json label = Get("/api/v1/labels/0").object;
    EXPECT_EQ(label["text"], "During");
    EXPECT_EQ(label["state"], "pending");
    EXPECT_EQ(Get("/api/v1/labels/1").object["colour"], "#00FF00");

    EXPECT_EQ(WriteAndWait()["state"], "done");
    EXPECT_EQ(NameRecord(0), "During");
    // Green is the middle byte in both orders, so #00FF00 reads the same in the record.
    EXPECT_EQ(ColourRecord(1), 0x0000FF00u);
    EXPECT_EQ(Get("/api/v1/labels/0").object["state"], "written");
}

// With auto-write on, a complete name is written at once (the leading edge),
// and the names given while that write runs go together into the next one.
// The quiet period is an hour here, so every automatic write of the test is
// the leading edge's; the quiet period's own rules are the policy's test's.
TEST_F(Writes, AutoWriteWritesANameAtOnceAndWhatCameMeanwhileInTheNext)
{
    DeviceOptions device = TestDeviceOptions(TestPorts::Server.At(54));
    device.chip.programBusyMs = 20; // the first write runs for seconds
    StartDevice(device);
    ServerOptions options;
    options.autoWriteMs = 3'600'000;
    StartServer(TestPorts::Server.At(54), options);
    EXPECT_EQ(Get("/api/v1/device").object["autoWriteMs"], 3'600'000);

    // Every label in one PATCH: one edit, one write.
    json labels = json::array();
    for (const SlotBinding& binding : SlotBindings)
        labels.push_back({{"slot", binding.Slot}, {"text", "Edit " + std::to_string(binding.Slot)}});
    ASSERT_EQ(Call("PATCH", "/api/v1/labels", json{{"labels", labels}}.dump()).status, 200);
    const json running = WaitForProgramming();
    EXPECT_EQ(running["id"], 1);
    EXPECT_EQ(running["auto"], true);
    // Three names while it runs: one write after it.
    for (int slot : {0, 62, 206})
        ASSERT_EQ(Put("/api/v1/labels/" + std::to_string(slot), {{"text", "Then " + std::to_string(slot)}}).status,
                  200);
    const json second = WaitForWriteEnd(2);
    EXPECT_EQ(second["state"], "done") << second.dump();
    EXPECT_EQ(second["auto"], true);
    EXPECT_EQ(second["labelsWritten"], 3) << second.dump();
    const json history = Get("/api/v1/history").object["writes"];
    ASSERT_EQ(history.size(), 2u) << history.dump();
    EXPECT_EQ(history[1]["outcome"], "done");
    EXPECT_EQ(history[1]["slots"].size(), 99u);
    EXPECT_EQ(history[0]["slots"].size(), 3u);
    for (int slot : {0, 62, 206})
        EXPECT_EQ(NameRecord(slot), "Then " + std::to_string(slot));
    EXPECT_EQ(NameRecord(SlotBindings[1].Slot), "Edit " + std::to_string(SlotBindings[1].Slot));
    EXPECT_EQ(Get("/api/v1/labels/206").object["state"], "written");

    // A recall writes its labels itself: the server's own write does not
    // take the device first and leave the recall refused as busy.
    const Reply saved = Call("POST", "/api/v1/shows", json{{"name", "Before"}}.dump());
    ASSERT_EQ(saved.status, 201) << saved.body;
    ASSERT_EQ(Put("/api/v1/labels/0", {{"text", "Changed"}}).status, 200);
    EXPECT_EQ(WaitForWriteEnd(3)["state"], "done");
    const Reply recalled = Call("POST", "/api/v1/shows/" + saved.object["id"].dump() + "/recall");
    ASSERT_EQ(recalled.status, 202) << recalled.body;
    ASSERT_TRUE(recalled.object["write"].is_object()) << recalled.body;
    const json recall = WaitForWriteEnd(recalled.object["write"]["id"]);
    EXPECT_EQ(recall["state"], "done") << recall.dump();
    EXPECT_EQ(recall["auto"], false);
    EXPECT_EQ(NameRecord(0), "Then 0");
    EXPECT_TRUE(
        Has(Get("/metrics").body, "panelmark_writes_total{device=\"default\",mode=\"changed\",outcome=\"ok\"} 4\n"));
}

// A read is the opposite of a write: the device's contents replace the set, pending edits
// included.
TEST_F(Writes, AReadTakesWhatTheDeviceHolds)
{
    StartDevice(TestPorts::Server.At(55));
    // Puts a name straight into the flash, behind the server's back. Records are 32 bytes, padded
    // with zeros, and the name is copied without a length check, so it must not be longer than
    // that.
    auto store = [&](int slot, const std::string& name) {
        std::vector<uint8_t> record(32, 0);
        std::copy(name.begin(), name.end(), record.begin());
        Simulator().WriteFlash(NameRegionStart + uint32_t(slot) * 32, record);
    };
    store(4, "Set elsewhere");
    store(5, "Five");
    // The records are stored before the server starts because its start-up read-back has to find
    // them.
    StartServer(TestPorts::Server.At(55));
    // The start-up read-back.
    EXPECT_EQ(Get("/api/v1/labels/4").object["text"], "Set elsewhere");

    Put("/api/v1/labels/4", {{"text", "Pending edit"}});
    Put("/api/v1/labels/5", {{"text", "Other edit"}});
    // The fill wipes the name records too, so slot 5 is stored again although its name is the same
    // as before.
    Simulator().FillFlash(0xFF);
    store(4, "Changed again");
    store(5, "Five");

    const Reply reply = Call("POST", "/api/v1/read");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Indexing by position works here because the first labels in the list have slots equal to
    // their positions. That does not hold for later ones.
    EXPECT_EQ(reply.object["labels"][4]["text"], "Changed again");
    EXPECT_EQ(reply.object["labels"][5]["text"], "Five"); // the device's, over the edit
    // The read takes no options, and a body that asks for one is refused instead of being ignored.
    EXPECT_EQ(Call("POST", "/api/v1/read", R"({"all":true})").status, 400);
}

TEST_F(Writes, AFailedWriteCarriesTheSystemsMessage)
{
    DeviceOptions options = TestDeviceOptions(TestPorts::Server.At(56));
    options.chip.stuckProgramPages = {BitmapRegionStart + 3 * 512};
    StartDevice(options);
    StartServer(TestPorts::Server.At(56));
    const json write = WriteAndWait("full");
    EXPECT_EQ(write["state"], "failed");
    EXPECT_TRUE(Has(write["message"], "ITF_KV: ")) << write.dump();
    EXPECT_TRUE(
        Has(Get("/metrics").body, "panelmark_writes_total{device=\"default\",mode=\"full\",outcome=\"failed\"} 1\n"));
}

TEST_F(Writes, ADeviceThatGoesAwayIsProbedBackWithTheEditsKept)
{
    StartDevice(TestPorts::Server.At(57));
    StartServer(TestPorts::Server.At(57));
    ASSERT_EQ(WriteAndWait("full")["state"], "done");
    EventReader events(port, server->Token());
    ASSERT_TRUE(events.WaitOpen());

    // Gone: nothing of its flash is known, whatever it held.
    Simulator().SetSilent(true);
    ASSERT_TRUE(
        WaitUntil([&] { return Call("GET", "/healthz", "", {}, false).object["device"] == "absent"; }, WaitLimit));
    EXPECT_EQ(Get("/api/v1/device").object["connected"], false);
    EXPECT_EQ(Get("/api/v1/device").object["flash"], "unknown");
    // Said as what it is: not answering, since when, and how many writes failed.
    json silence;
    ASSERT_TRUE(WaitUntil(
        [&] { return (silence = Get("/api/v1/device").object["silence"]).is_object() && silence["writesFailed"] >= 4; },
        WaitLimit))
        << silence.dump();
    std::smatch said;
    const std::string text = silence["text"];
    ASSERT_TRUE(
        std::regex_match(text, said,
                         std::regex("not answering at 127\\.0\\.0\\.2:" + std::to_string(TestPorts::Server.At(57)) +
                                    " since \\d\\d:\\d\\d:\\d\\d \\((\\d+) writes failed\\)")))
        << text;
    EXPECT_GE(std::stoi(said[1]), 4) << text;
    EXPECT_TRUE(
        std::regex_match(silence["since"].get<std::string>(), std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")))
        << silence.dump();
    const Reply refused = Call("POST", "/api/v1/write");
    EXPECT_EQ(refused.status, 503);
    EXPECT_TRUE(Has(refused.object["error"], "127.0.0.2"));
    EXPECT_EQ(Put("/api/v1/labels/7", {{"text", "While away"}}).status, 200);
    const json away = Get("/api/v1/labels").object["labels"];
    for (const json& label : away)
        EXPECT_EQ(label["state"], "unknown") << label["slot"];

    // Back: read again, the edit kept and pending, the rest as written.
    Simulator().SetSilent(false);
    ASSERT_TRUE(WaitUntil([&] { return Get("/api/v1/device").object["flash"] == "complete"; }, WaitLimit));
    EXPECT_EQ(Get("/api/v1/device").object["silence"], nullptr);
    EXPECT_EQ(Get("/api/v1/labels/7").object["text"], "While away");
    const json back = Get("/api/v1/labels").object["labels"];
    for (const json& label : back)
        EXPECT_EQ(label["state"], label["slot"] == 7 ? "pending" : "written") << label["slot"];
    EXPECT_EQ(WriteAndWait()["state"], "done");
    EXPECT_EQ(NameRecord(7), "While away");

    StopServer();
    // Gone once, back once (the events between say what the flash holds);
    // the silence in an event as it began.
    std::vector<bool> connected;
    bool silenceSaid = false;
    for (const EventReader::Event& event : events.Events()) {
        if (event.name == "device" && (connected.empty() || connected.back() != event.data["connected"]))
            connected.push_back(event.data["connected"]);
        silenceSaid = silenceSaid || (event.name == "device" && event.data["silence"].is_object());
    }
    EXPECT_EQ(connected, (std::vector<bool>{false, true}));
    EXPECT_TRUE(silenceSaid);
}

// Labels in other scripts, from the JSON route and from a label-set file:
// kept whole in the database and the files the server gives out, their
// pictures drawn from the whole texts, their names held as the record's form.
TEST_F(Writes, LabelsInOtherScriptsAreKeptWholeAndWrittenOnce)
{
    StartDevice(TestPorts::Server.At(59));
    StartServer(TestPorts::Server.At(59));
    const std::string cyrillic = "\xD0\x9A\xD0\xB0\xD0\xBC\xD0\xB5\xD1\x80\xD0\xB0 5"; // Камера 5
    const std::string japanese = "\xE3\x82\xAB\xE3\x83\xA1\xE3\x83\xA9 6";             // カメラ 6
    const std::string arabic = "\xD9\x83\xD8\xA7\xD9\x85\xD9\x8A\xD8\xB1\xD8\xA7 7";   // كاميرا 7
    const std::string euro = "Cam \xE2\x82\xAC";
    ASSERT_EQ(Put("/api/v1/labels/4", {{"text", cyrillic}}).status, 200);
    ASSERT_EQ(Put("/api/v1/labels/7", {{"text", euro}}).status, 200);
    const Reply file = Call("PUT", "/api/v1/labels.csv",
                            "slot,source,text,colour\r\n5,In 6," + japanese + ",#FFFFFF\r\n6,In 7," + arabic +
                                ",#FFFFFF\r\n8,In 9," + euro + ",#FFFFFF\r\n",
                            {{"Content-Type", "text/csv"}});
    ASSERT_EQ(file.status, 200) << file.body;
    // One warning for each row, naming what its record cannot hold.
    EXPECT_EQ(file.object["warnings"],
              json::array({"line 2: \"" + japanese +
                               "\": the name record holds '?' for \xE3\x82\xAB, \xE3\x83\xA1, \xE3\x83\xA9",
                           "line 3: \"" + arabic +
                               "\": the name record holds '?' for \xD9\x83, \xD8\xA7, \xD9\x85, \xD9\x8A, \xD8\xB1",
                           "line 4: \"" + euro + "\": the name record holds '?' for \xE2\x82\xAC"}));
    ASSERT_EQ(Put("/api/v1/labels/9", {{"text", "Cam ?"}}).status, 200);
    EXPECT_EQ(WriteAndWait()["state"], "done");

    const struct {
        int slot;
        std::string text, record;
    } labels[] = {{4, cyrillic, "?????? 5"},
                  {5, japanese, "??? 6"},
                  {6, arabic, "?????? 7"},
                  {7, euro, "Cam ?"},
                  {8, euro, "Cam ?"}};
    auto page = [&](int slot) {
        return Simulator().ReadFlash(BitmapRegionStart + uint32_t(slot) * LabelPage::Size, LabelPage::Size);
    };
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        for (const auto& l : labels) {
            SCOPED_TRACE(l.slot);
            const json label = Get("/api/v1/labels/" + std::to_string(l.slot) + "?bitmap=1").object;
            EXPECT_EQ(label["text"], l.text);
            EXPECT_EQ(label["nameRecord"], l.record);
            EXPECT_EQ(label["state"], "written");
            EXPECT_TRUE(Has(label["cut"]["text"], "the name record holds '?' for ")) << label.dump();
            EXPECT_EQ(NameRecord(l.slot), l.record);
            // The flash holds the picture the server draws from the whole text.
            std::array<uint8_t, LabelPage::Size> drawn{};
            LabelBitmap bitmap;
            const std::vector<uint8_t> bytes = DecodeBase64(label["bitmap"]);
            ASSERT_EQ(bytes.size(), size_t(LabelBitmap::ByteCount));
            std::copy(bytes.begin(), bytes.end(), bitmap.Bytes());
            EncodePage(bitmap, drawn);
            EXPECT_EQ(page(l.slot), std::vector<uint8_t>(drawn.begin(), drawn.end()));
        }
        EXPECT_EQ(page(7), page(8));
        EXPECT_NE(page(7), page(9)); // "Cam €" is not drawn as "Cam ?"
        EXPECT_FALSE(Get("/api/v1/labels/9").object.contains("nameRecord"));
        // The label-set file the server gives out holds the whole texts.
        std::vector<LabelRow> rows;
        LabelFileProblem problem;
        std::vector<LabelFileProblem> warnings;
        ASSERT_TRUE(ParseLabelSetFile(Get("/api/v1/labels.csv").body, rows, problem, warnings)) << problem.Text();
        for (const auto& l : labels) {
            const auto row =
                std::find_if(rows.begin(), rows.end(), [&](const LabelRow& r) { return r.slot == l.slot; });
            ASSERT_NE(row, rows.end());
            EXPECT_EQ(row->text, l.text);
        }
    };
    check("after the write");
    EXPECT_TRUE(Has(WriteAndWait()["summary"], "nothing written"));

    // A read-back keeps the whole texts: the records hold their record's form.
    ASSERT_EQ(Call("POST", "/api/v1/read").status, 200);
    check("after a read");
    // So does the next start, from the database and the start-up read.
    StopServer();
    StartServer(TestPorts::Server.At(59));
    check("after a restart");
    EXPECT_TRUE(Has(WriteAndWait()["summary"], "nothing written"));
    EXPECT_EQ(Simulator().Violations(), 0u);
}

// A device that answers without a recognised chip is not silent: the link
// answers, and the flash's problem says what is missing.
TEST_F(Writes, ADeviceWithoutARecognisedChipIsNotSaidToBeSilent)
{
    DeviceOptions options = TestDeviceOptions(TestPorts::Server.At(97));
    options.chip.model = ChipModel::None;
    StartDevice(options);
    StartServer(TestPorts::Server.At(97));
    const json device = Get("/api/v1/device").object;
    EXPECT_EQ(device["connected"], false);
    EXPECT_EQ(device["silence"], nullptr) << device.dump();
    EXPECT_TRUE(Has(device["flashProblem"], "no recognised flash chip answers at 127.0.0.2")) << device.dump();
}

TEST_F(Writes, AServerWithoutTheChipStartsAndFindsItLater)
{
    StartDevice(TestPorts::Server.At(58));
    // Silenced before the server starts, so the start-up read-back gets no answer. The server must
    // come up all the same.
    Simulator().SetSilent(true);
    StartServer(TestPorts::Server.At(58));
    EXPECT_EQ(Call("GET", "/healthz", "", {}, false).object["device"], "absent");
    EXPECT_EQ(Call("POST", "/api/v1/read").status, 503);
    Simulator().SetSilent(false);
    // The test just polls the state here, so it is the server that has to find the chip by its own
    // probing.
    ASSERT_TRUE(WaitUntil([&] { return Get("/api/v1/device").object["connected"] == true; }, WaitLimit));
    const json device = Get("/api/v1/device").object;
    EXPECT_EQ(device["chip"]["id"], "0x1F27");
    // 4 * 1024 * 1024 bytes. The chip's details are filled in although it was absent at the start.
    EXPECT_EQ(device["chip"]["capacity"], 4194304);
}

} // namespace
