// The HTTP interface against the server in-process and the simulator over
// loopback: access, the routes' errors, labels, the label-set file, the style,
// pictures and metrics.
#include "ServerFixture.h"
#include "labels/model/LabelBitmap.h"
#include "labels/model/Settings.h"
#include "labels/model/SlotTable.h"
#include "platform/Profile.h"
#include "support/Base64.h"
#include "support/Has.h"
#include "support/LabelFiles.h"
#include "support/TestPorts.h"

namespace
{
// Drives the server's HTTP interface from outside: a test starts a simulated device, then the
// server in its own process, and judges both by replies, the log and the saved settings. The
// device comes first, so that the server finds it when it starts. Requests carry the token unless
// the last argument of Call is false. Edits change the server's labels at once, and a write
// carries them to the device's flash, so most label states depend on whether a write came before.
// Each test has port numbers of its own.
class Api : public ServerTest
{
};

TEST_F(Api, EveryApiRouteNeedsTheTokenAndNothingElseDoes)
{
    StartDevice(TestPorts::Server.At(0));
    StartServer(TestPorts::Server.At(0));

    const Reply none = Call("GET", "/api/v1/labels", "", {}, false);
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.Header("WWW-Authenticate"), "Bearer");
    EXPECT_TRUE(none.object.contains("error"));
    EXPECT_EQ(Call("GET", "/api/v1/labels", "", {{"Authorization", "Basic abc"}}, false).status, 401);
    // 401 and not 404: the token is checked before the path, so a caller without it does not learn
    // which routes exist.
    EXPECT_EQ(Call("GET", "/api/v1/no-such-route", "", {}, false).status, 401);

    // A wrong token of the right length, and one that only begins like it.
    std::string wrong = server->Token();
    // Whatever the character was, it is now another one, and the length is the same.
    wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
    EXPECT_EQ(Call("GET", "/api/v1/labels", "", {{"Authorization", "Bearer " + wrong}}, false).status, 401);
    // A comparison that stopped at the end of the shorter text would let this one in.
    EXPECT_EQ(
        Call("GET", "/api/v1/labels", "", {{"Authorization", "Bearer " + server->Token().substr(0, 63)}}, false).status,
        401);
    // Nothing changed without the token.
    EXPECT_EQ(Call("PUT", "/api/v1/labels/0", R"({"text":"Intruder"})", {}, false).status, 401);
    // Read with the token, because the 401 alone does not show that the label was left as it was.
    EXPECT_NE(Get("/api/v1/labels/0").object["text"], "Intruder");

    // The name of the scheme has no fixed case in HTTP, so "bearer" must do as well.
    const Reply good = Call("GET", "/api/v1/labels", "", {{"Authorization", "bearer " + server->Token()}}, false);
    EXPECT_EQ(good.status, 200);
    // No cookie is set, so a browser has no login to send along by itself, and no header lets
    // pages of other sites read the replies.
    EXPECT_TRUE(good.headers.find("Set-Cookie") == good.headers.end());
    for (const auto& [name, value] : good.headers)
        EXPECT_FALSE(Has(name, "Access-Control")) << name;

    const Reply page = Call("GET", "/", "", {}, false);
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(Has(page.Header("Content-Type"), "text/html"));
    // The page, the health routes and the metrics answer without a token.
    EXPECT_EQ(Call("GET", "/healthz", "", {}, false).object["device"], "connected"); // 503: the flash is blank
    EXPECT_EQ(Call("GET", "/livez", "", {}, false).status, 200);
    EXPECT_EQ(Call("GET", "/metrics", "", {}, false).status, 200);
}

TEST_F(Api, RefusedRequestsSayWhy)
{
    StartDevice(TestPorts::Server.At(1));
    StartServer(TestPorts::Server.At(1));
    // One refused request. All rows run against the same server, and the checks after the loop
    // rely on none of them having changed anything.
    struct Case {
        const char* method;
        // May hold an escaped query. %C0%8A is an overlong form of a line feed and %ED%A0%80 half
        // a surrogate pair, so both are refused as not UTF-8; %C2%85 is proper UTF-8 for U+0085
        // and fails later, as a control character.
        const char* path;
        std::string body;
        // 404 is for a path or slot that does not exist, 405 for a known path with the wrong
        // method, 413 for the body of 1048577 bytes (1 << 20, plus one), and 400 for the rest.
        // Slot 36 gets a 404 although higher slots exist: the numbers have gaps.
        int status;
        // A part of the error text, enough to tell one refusal from another with the same status.
        // Positions in it count from 1: in "Cam\t1" the tab is character 4.
        const char* says;
    };
    const std::vector<Case> cases = {
        {"GET", "/api/v1/nothing", "", 404, "nothing at"},
        {"GET", "/api/v1/labels/36", "", 404, "slot 36 is not one of the 99 sources"},
        {"PUT", "/api/v1/labels/255", R"({"text":"x"})", 404, "slot 255"},
        {"GET", "/api/v1/labels/1000", "", 404, "not one of the 99"},
        {"DELETE", "/api/v1/labels", "", 405, "not allowed"},
        {"POST", "/api/v1/labels/3", R"({"text":"x"})", 405, "not allowed"},
        {"PUT", "/api/v1/labels/3", R"({"text":)", 400, "malformed JSON"},
        {"PUT", "/api/v1/labels/3", R"(["text"])", 400, "JSON object"},
        {"PUT", "/api/v1/labels/3", R"({"text":5})", 400, "\"text\" must be a string"},
        {"PUT", "/api/v1/labels/3", R"({"colour":"red"})", 400, "#RRGGBB"},
        {"PUT", "/api/v1/labels/3", R"({"color":"red"})", 400, "\"color\" must be a string \"#RRGGBB\""},
        {"PUT", "/api/v1/labels/3", R"({"colour":"#FF0000","color":"#FF0000"})", 400, "not both"},
        {"PATCH", "/api/v1/labels", R"({"labels":[{"slot":3,"colour":"#FF0000","color":"#00FF00"}]})", 400, "not both"},
        {"PUT", "/api/v1/labels/3", R"({"colours":"#FF0000"})", 400, "unknown field \"colours\""},
        {"PUT", "/api/v1/labels/3", R"({})", 400, "give \"text\""},
        {"PUT", "/api/v1/labels/3", json{{"text", std::string(256, 'x')}}.dump(), 400, "at most 255"},
        {"PUT", "/api/v1/labels/3", R"({"text":"a\u0000b"})", 400, "U+0000"},
        {"PUT", "/api/v1/labels/3", R"({"text":"Cam\t1"})", 400, "control character U+0009 (character 4)"},
        {"PUT", "/api/v1/labels/3", R"({"text":"Cam \u0085"})", 400, "control character U+0085"},
        {"PATCH", "/api/v1/labels", R"({"labels":[{"slot":3,"text":"a\u001bb"}]})", 400, "U+001B"},
        {"PUT", "/api/v1/labels.csv", "slot,source,text,colour\n3,,Cam\t1,#FFFFFF\n", 400,
         "line 2: the text holds the control character U+0009"},
        // What `curl -d @file` sends: the line ends dropped.
        {"PUT", "/api/v1/labels.csv", "slot,source,text,colour0,In 1,Cam 1,#FFFFFF1,In 2,Cam 2,#FFFFFF", 400,
         "send it with curl --data-binary @FILE"},
        // A show's name from the query, escaped: bytes that are not UTF-8
        // (one a line end in disguise, one half a surrogate pair).
        {"POST", "/api/v1/shows.csv?name=%FF", "slot,source,text,colour\n", 400, "not UTF-8"},
        {"POST", "/api/v1/shows.csv?name=%C0%8A", "slot,source,text,colour\n", 400, "not UTF-8"},
        {"POST", "/api/v1/shows.csv?name=%ED%A0%80", "slot,source,text,colour\n", 400, "not UTF-8"},
        {"POST", "/api/v1/shows.csv?name=%C2%85", "slot,source,text,colour\n", 400, "control character U+0085"},
        {"PUT", "/api/v1/style", R"({"size":25})", 400, "from 4 to 24"},
        // A number no double holds is malformed JSON, not a failure of the server.
        {"PUT", "/api/v1/style", R"({"size":1e999})", 400, "number overflow"},
        {"PUT", "/api/v1/labels/3", R"({"text":"x","colour":-1e400})", 400, "malformed JSON"},
        {"PUT", "/api/v1/style", R"({"bold":1})", 400, "true or false"},
        {"PUT", "/api/v1/style", R"({"font":"No Such Face"})", 400, "not an installed face"},
        {"POST", "/api/v1/write", R"({"mode":"partial"})", 400, "\"changed\" or \"full\""},
        {"PUT", "/api/v1/labels/3", std::string((1 << 20) + 1, ' '), 413, "longer than"},
    };
    for (const Case& c : cases) {
        const Reply reply = Call(c.method, c.path, c.body);
        // The body is cut to 40 characters in the message, since one of them is over a megabyte.
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 40);
        EXPECT_TRUE(Has(reply.object.value("error", ""), c.says)) << c.path << ": " << reply.body;
    }
    // A 405 has to name the methods that the path does take.
    EXPECT_EQ(Call("DELETE", "/api/v1/labels").Header("Allow"), "GET, PATCH");
    // Nothing above changed a label or made a show.
    EXPECT_EQ(Get("/api/v1/labels/3").object["text"], "Name");
    // Shows the refused uploads of shows left nothing behind, not even an empty show.
    EXPECT_EQ(Get("/api/v1/shows").object["shows"], json::array());
}

TEST_F(Api, LabelsComeInSlotOrderWithTheirPicturesWhenAsked)
{
    StartDevice(TestPorts::Server.At(2));
    StartServer(TestPorts::Server.At(2));
    // Without ?bitmap=1 no label carries its picture.
    for (const char* path : {"/api/v1/labels", "/api/v1/labels?bitmap=0"}) {
        const Reply plain = Get(path);
        ASSERT_EQ(plain.status, 200) << path;
        for (const json& label : plain.object["labels"])
            ASSERT_FALSE(label.contains("bitmap")) << path;
    }
    EXPECT_FALSE(Get("/api/v1/labels/206").object.contains("bitmap"));
    // 512 bytes are 170 groups of three and 2 bytes over; that makes 171 groups of four
    // characters, or 684.
    EXPECT_EQ(Get("/api/v1/labels/206?bitmap=1").object["bitmap"].get<std::string>().size(),
              684u); // 512 bytes as base64
    // Other values are refused and not taken as yes or no, for the list and for a single label
    // alike.
    for (const char* path : {"/api/v1/labels?bitmap=yes", "/api/v1/labels/206?bitmap=2"}) {
        const Reply bad = Get(path);
        EXPECT_EQ(bad.status, 400) << path;
        EXPECT_TRUE(Has(bad.object.value("error", ""), "\"bitmap\" must be 0 or 1")) << bad.body;
    }

    const Reply reply = Get("/api/v1/labels?bitmap=1");
    ASSERT_EQ(reply.status, 200);
    const json& labels = reply.object["labels"];
    // An ASSERT, because the loop below uses the same index for SlotBindings.
    ASSERT_EQ(labels.size(), 99u);
    for (size_t i = 0; i < labels.size(); ++i)
        EXPECT_EQ(labels[i]["slot"], SlotBindings[i].Slot);

    // Slot numbers have gaps, so slot 206 is not at place 206 of the 99; its place has to be
    // looked up.
    const json& board = labels[size_t(BindingIndexOfSlot(206))];
    EXPECT_EQ(board["source"], "Input board 2 channel 3");
    EXPECT_EQ(board["section"], "boards");
    EXPECT_EQ(board["group"], "Input board 2");
    // An erased device: the design text, white, not written.
    EXPECT_EQ(board["text"], "Name");
    EXPECT_EQ(board["colour"], "#FFFFFF");
    EXPECT_EQ(board["state"], "pending");
    // Null says that nothing is cut. A label that is cut has an object here.
    EXPECT_TRUE(board["cut"].is_null());
    const std::vector<uint8_t> bitmap = DecodeBase64(board["bitmap"]);
    // Checked before the first two bytes are read.
    ASSERT_EQ(bitmap.size(), size_t(LabelBitmap::ByteCount));
    EXPECT_GT(bitmap[0], 0); // half the background width
    EXPECT_EQ(bitmap[1], 15);
}

TEST_F(Api, AnEditIsPendingAndShowsWhatIsCut)
{
    StartDevice(TestPorts::Server.At(3));
    StartServer(TestPorts::Server.At(3));
    // The colour is sent in lower case and comes back in upper case, so a client should not
    // compare it with what it typed.
    Reply reply = Put("/api/v1/labels/62", {{"text", "Programme"}, {"colour", "#ff8000"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.object["text"], "Programme");
    EXPECT_EQ(reply.object["colour"], "#FF8000");
    EXPECT_EQ(reply.object["state"], "pending");
    EXPECT_EQ(Get("/api/v1/labels/62?bitmap=1").object, reply.object); // an edit answers with the picture

    // Only the colour: the text stays.
    reply = Put("/api/v1/labels/62", {{"colour", "#00FF00"}});
    EXPECT_EQ(reply.object["text"], "Programme");

    // Too wide for the bitmap, and a character the name record cannot hold.
    reply = Put("/api/v1/labels/0", {{"text", std::string(60, 'W') + "\xE2\x82\xAC"}});
    // Stops here if nothing was cut, as the fields below would not exist.
    ASSERT_FALSE(reply.object["cut"].is_null()) << reply.body;
    EXPECT_GT(reply.object["cut"]["right"], 0);
    // Counted in characters: the euro sign is three bytes but one replacement, and the 60 letters
    // before it need none.
    EXPECT_EQ(reply.object["cut"]["replaced"], 1);
    EXPECT_EQ(reply.object["cut"]["tooLong"], true);
    EXPECT_TRUE(Has(reply.object["cut"]["text"], "px cut at the right"));

    const Reply png = Get("/api/v1/labels/62.png");
    EXPECT_EQ(png.status, 200);
    EXPECT_EQ(png.Header("Content-Type"), "image/png");
    // A PNG file starts with a byte that is not text, and the letters come after it.
    EXPECT_EQ(png.body.substr(1, 3), "PNG");
    // A slot without a source has no picture either, so the picture route gives the same 404.
    EXPECT_EQ(Get("/api/v1/labels/40.png").status, 404);
}

TEST_F(Api, APatchIsCheckedWholeAndAnswersWhatChanged)
{
    StartDevice(TestPorts::Server.At(4));
    StartServer(TestPorts::Server.At(4));
    // Sets up the last PATCH below, which sends this very text again.
    Put("/api/v1/labels/1", {{"text", "Same"}});

    // The second entry is wrong: nothing changes, and the index says where.
    Reply reply = Call("PATCH", "/api/v1/labels",
                       json{{"labels", {{{"slot", 0}, {"text", "A"}}, {{"slot", 1}, {"colour", "blue"}}}}}.dump());
    EXPECT_EQ(reply.status, 400);
    // Entries count from 0, so 1 is the second. The lines of a label-set file count from 1.
    EXPECT_EQ(reply.object["index"], 1);
    // The entry for slot 0 was good by itself and still was not applied.
    EXPECT_EQ(Get("/api/v1/labels/0").object["text"], "Name");

    reply = Call("PATCH", "/api/v1/labels",
                 json{{"labels", {{{"slot", 0}, {"text", "A"}}, {{"slot", 0}, {"text", "B"}}}}}.dump());
    // A slot given twice is refused, so the result never depends on the order of the entries.
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(Has(reply.object["error"], "given twice"));
    reply = Call("PATCH", "/api/v1/labels", json{{"labels", {{{"slot", 36}, {"text", "A"}}}}}.dump());
    EXPECT_EQ(reply.status, 404);
    // The index comes with a 404 too, so a client can point at the entry whatever the status.
    EXPECT_EQ(reply.object["index"], 0);

    reply = Call(
        "PATCH", "/api/v1/labels",
        json{{"labels",
              {{{"slot", 0}, {"text", "A"}}, {{"slot", 1}, {"text", "Same"}}, {{"slot", 229}, {"colour", "#123456"}}}}}
            .dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Three entries were sent and two come back. Slot 229 is therefore at place 1, and a client
    // has to match the answer by slot and not by its place in the request.
    ASSERT_EQ(reply.object["labels"].size(), 2u); // slot 1 held that text already
    EXPECT_EQ(reply.object["labels"][0]["text"], "A");
    EXPECT_EQ(reply.object["labels"][1]["slot"], 229);
    EXPECT_EQ(reply.object["labels"][1]["colour"], "#123456");

    // The colour also in American spelling, in a PATCH and a PUT alike; the
    // answer gives it as "colour".
    reply = Call("PATCH", "/api/v1/labels", json{{"labels", {{{"slot", 2}, {"color", "#00FF00"}}}}}.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.object["labels"][0]["colour"], "#00FF00");
    // One request shows two things: "color" is taken, and the small letters of the value become
    // capitals.
    EXPECT_EQ(Put("/api/v1/labels/3", {{"text", "Red"}, {"color", "#ff0000"}}).object["colour"], "#FF0000");
}

TEST_F(Api, TheLabelSetFileGoesBothWays)
{
    StartDevice(TestPorts::Server.At(5));
    StartServer(TestPorts::Server.At(5));
    // No file below has a row for slot 5, so this label shows what an upload does to slots it
    // leaves out. Its comma makes the export quote it.
    Put("/api/v1/labels/5", {{"text", "Kept, quoted"}});

    const Reply bad =
        Call("PUT", "/api/v1/labels.csv", "slot,source,text,colour\r\n0,In 1,A,#FFFFFF\r\n1,In 2,B,red\r\n",
             {{"Content-Type", "text/csv"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.object["line"], 3);
    EXPECT_TRUE(Has(bad.object["error"], "line 3: the colour \"red\""));
    const Reply tooLong =
        Call("PUT", "/api/v1/labels.csv", LabelFileOf({{0, "ok", 0}, {1, std::string(256, 'x'), 0, 0}}),
             {{"Content-Type", "text/csv"}});
    EXPECT_EQ(tooLong.status, 400);
    // The 256 characters are one over the limit of 255, and again the second row is at fault.
    EXPECT_EQ(tooLong.object["line"], 3);
    // Slot 0 had a good row in both files, so a file that fails in a later row has stored nothing
    // from the earlier ones.
    EXPECT_EQ(Get("/api/v1/labels/0").object["text"], "Name");

    // The second text holds a comma and a letter of two bytes, so quoting and encoding have to
    // survive the way in and out.
    const std::vector<LabelRow> rows = {{0, "Cam 1", 0x0000FF, 0}, {62, "Caf\xC3\xA9, PGM", 0x00FF00, 0}};
    const std::string file = LabelFileOf(rows);
    // A slot and a caption that disagree stop the whole file.
    const Reply shuffled = Call("PUT", "/api/v1/labels.csv", file + "66,Wrong caption,Preview,#FFFFFF\r\n",
                                {{"Content-Type", "text/csv"}});
    EXPECT_EQ(shuffled.status, 400);
    EXPECT_EQ(shuffled.object["line"], 4);
    EXPECT_TRUE(Has(shuffled.object["error"], "line 4: slot 66 is the source PGM, not Wrong caption"));
    EXPECT_EQ(Get("/api/v1/labels/0").object["text"], "Name");

    // The caption alone names the source; the euro sign is stored as '?', with a warning.
    const Reply good = Call("PUT", "/api/v1/labels.csv", file + ",pgm,Preview \xE2\x82\xAC,#FFFFFF\r\n",
                            {{"Content-Type", "text/csv"}});
    ASSERT_EQ(good.status, 200) << good.body;
    // Slots 0 and 62 by number, and slot 66 found by "pgm", which matches the caption PGM in small
    // letters.
    EXPECT_EQ(good.object["changed"], 3);
    ASSERT_EQ(good.object["warnings"].size(), 1u);
    EXPECT_TRUE(Has(good.object["warnings"][0], "line 4"));

    // The export is read back with the parser for label-set files, so what the server writes must
    // be something it can take.
    const Reply csv = Get("/api/v1/labels.csv");
    EXPECT_TRUE(Has(csv.Header("Content-Type"), "text/csv"));
    std::vector<LabelRow> back;
    LabelFileProblem problem;
    std::vector<LabelFileProblem> warnings;
    ASSERT_TRUE(ParseLabelSetFile(csv.body, back, problem, warnings)) << problem.Text();
    // The labels given (the blank flash gave the others none: they hold the placeholder).
    ASSERT_EQ(back.size(), 4u);
    // The rows come in slot order: 0, 5, 62 and 66. Slot 5 is there because it was edited before
    // the upload.
    EXPECT_EQ(back[0].text, "Cam 1");
    EXPECT_EQ(back[0].colour, 0x0000FFu);
    EXPECT_EQ(back[1].slot, 5);
    EXPECT_EQ(back[1].text, "Kept, quoted"); // no row: kept
    EXPECT_EQ(Get("/api/v1/labels/62").object["text"], "Caf\xC3\xA9, PGM");
    // The server's own text keeps the euro sign; the warning did not change what was asked for.
    EXPECT_EQ(Get("/api/v1/labels/66").object["text"], "Preview \xE2\x82\xAC");
}

TEST_F(Api, AStyleChangeIsSavedAndMakesEveryLabelPending)
{
    StartDevice(TestPorts::Server.At(6));
    StartServer(TestPorts::Server.At(6));
    const json faces = Get("/api/v1/fonts").object["faces"];
    ASSERT_FALSE(faces.empty());
    json style = Get("/api/v1/style").object;
    EXPECT_EQ(style["size"], 11);
    EXPECT_EQ(style["fixed"], false);

    // The write comes first because labels of an erased device are pending anyway. Only from
    // "written" does the style change below show.
    ASSERT_EQ(WriteAndWait()["state"], "done");
    EXPECT_EQ(Get("/api/v1/labels/0").object["state"], "written");

    // The last face of the list, so that the index saved below can be checked as well.
    const std::string face = faces.back();
    std::string lower = face;
    // tolower is undefined for negative values, and a plain char may be negative, hence the
    // unsigned char.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const Reply reply = Put("/api/v1/style", {{"font", lower}, {"size", 14}, {"bold", true}, {"width", 200}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The name was sent in small letters and comes back as the installed face spells it.
    EXPECT_EQ(reply.object["font"], face);
    // "adjust" was not in the request, so it keeps its value: a PUT of the style changes just the
    // fields it names.
    EXPECT_EQ(reply.object["adjust"], style["adjust"]);
    EXPECT_EQ(Get("/api/v1/style").object, reply.object);
    EXPECT_EQ(Get("/api/v1/labels/0").object["state"], "pending");

    // Points the settings loader at the server's directory, so the checks read the saved file and
    // not the server's memory.
    ScopedProfileDirectory config(dir.Path());
    const StoredSettings stored = LoadStoredSettings();
    EXPECT_EQ(stored.FontSize, "14");
    EXPECT_TRUE(stored.FontBold);
    EXPECT_EQ(stored.BkgdWidth, "200");
    // The face is saved twice, by its place in the list and by its name. With 5 faces the last one
    // has the place 4.
    EXPECT_EQ(stored.FontName, int(faces.size()) - 1);
    EXPECT_EQ(stored.FontFace, face);
}

TEST_F(Api, AFaceThatIsNotInstalledIsSaidInTheLogAndTheStyleUntilOneIsSaved)
{
    StartDevice(TestPorts::Server.At(37));
    // Written before the server starts, since the warning is expected from the first request on.
    TempDir::WriteFile(dir.File("Panelmark.ini"), "[PM]\nFontName=0\nFontFace=Gone Face\nFontSize=11\n");
    server = std::make_unique<Server>();
    ASSERT_EQ(server->Start(OptionsFor(TestPorts::Server.At(37)), log), 0) << log.str();
    // StartServer is not used here, so the test sets the port for the requests below itself.
    port = server->HttpPort();
    // One sentence for both places: the style's warning and the log must say the same.
    const std::string said = "Panelmark.ini names the face \"Gone Face\", which is not installed";
    const json style = Get("/api/v1/style").object;
    EXPECT_TRUE(Has(style.value("warning", ""), said)) << style.dump();

    // The face is not in the request. Saving any style field writes the face in use in place of
    // the missing one, and that ends the warning.
    const Reply saved = Put("/api/v1/style", {{"size", 12}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_FALSE(saved.object.contains("warning")) << saved.body;
    EXPECT_FALSE(Get("/api/v1/style").object.contains("warning"));
    {
        ScopedProfileDirectory config(dir.Path());
        // The file now names the face that stood in for "Gone Face", so the next start has nothing
        // to warn of.
        EXPECT_EQ(LoadStoredSettings().FontFace, style["font"]);
    }
    StopServer();
    EXPECT_TRUE(Has(log.str(), "warning: " + said)) << log.str();
}

TEST_F(Api, MetricsCountEditsByOrigin)
{
    StartDevice(TestPorts::Server.At(7));
    StartServer(TestPorts::Server.At(7));
    // Sent without an origin header, so it counts under "api"; the two after it name "web".
    Put("/api/v1/labels/0", {{"text", "One"}});
    Call("PUT", "/api/v1/labels/1", R"({"text":"Two"})", {{"X-Panelmark-Origin", "web"}});
    Call("PUT", "/api/v1/labels/2", R"({"text":"Three"})", {{"X-Panelmark-Origin", "web"}});
    const std::string metrics = Get("/metrics").body;
    // The line end belongs to the text looked for: without it a count of 10 or 12 would match as
    // well.
    EXPECT_TRUE(Has(metrics, "panelmark_label_edits_total{device=\"default\",origin=\"api\"} 1\n")) << metrics;
    EXPECT_TRUE(Has(metrics, "panelmark_label_edits_total{device=\"default\",origin=\"web\"} 2\n"));
    EXPECT_TRUE(Has(metrics, "panelmark_device_connected{device=\"default\"} 1\n"));
    EXPECT_TRUE(Has(metrics, "# TYPE panelmark_write_duration_seconds histogram\n"));
    // A counter is listed with 0 before anything has failed, so its absence cannot be taken for a
    // good sign.
    EXPECT_TRUE(Has(metrics, "panelmark_link_read_failures_total{device=\"default\"} 0\n"));
    EXPECT_FALSE(Has(metrics, "panelmark_tsl")); // no TSL input
}

TEST_F(Api, ASecondServerFindsTheDeviceTaken)
{
    StartDevice(TestPorts::Server.At(8));
    StartServer(TestPorts::Server.At(8));
    // A second server in the same process, with options from the same port number and thus for the
    // same device.
    Server second;
    std::ostringstream err;
    // Start returns the exit code for the program and puts the reason into the stream.
    EXPECT_EQ(second.Start(OptionsFor(TestPorts::Server.At(8)), err), ServerExitFailure);
    // The first server is this process, started by hand: it says so, with
    // its page and the stop that works.
    EXPECT_TRUE(Has(err.str(), "panelmark-server (pid " + std::to_string(::getpid()) + "), started by hand ("))
        << err.str();
    // The server that holds the device is in this process, so the pid in the message is the test's
    // own.
    EXPECT_TRUE(Has(err.str(), "has the device; its page is http://127.0.0.1:")) << err.str();
    EXPECT_TRUE(Has(err.str(), "or: kill " + std::to_string(::getpid()))) << err.str();
    // The refused start must not have taken the device from the first server.
    EXPECT_EQ(Call("GET", "/healthz", "", {}, false).object["device"], "connected");
}

TEST_F(Api, HealthIsOnlyWhenTheDeviceAnswersAndItsFlashHoldsEveryLabel)
{
    StartDevice(TestPorts::Server.At(9));
    // Silent before the server starts, so the server has never seen a device when the first health
    // check comes.
    Simulator().SetSilent(true);
    StartServer(TestPorts::Server.At(9));
    auto health = [&] { return Call("GET", "/healthz", "", {}, false); };
    Reply reply = health();
    EXPECT_EQ(reply.status, 503);
    // The whole object is compared, so a field too many fails as well as a wrong one.
    EXPECT_EQ(reply.object, (json{{"status", "absent"},
                                  {"device", "absent"},
                                  {"reason", "no recognised flash chip answers at 127.0.0.2"}}));
    // Tells that the process runs, whatever the device does. A supervisor that restarted it on
    // /healthz would do so for an unplugged device.
    EXPECT_EQ(Call("GET", "/livez", "", {}, false).object, (json{{"status", "ok"}}));

    Simulator().SetSilent(false);
    // The server finds the device and reads its flash in its own time. Until the read is over the
    // flash is "unknown", and the checks below would come too early.
    ASSERT_TRUE(WaitUntil([&] { return Get("/api/v1/device").object["flash"] != "unknown"; }, WaitLimit));
    const std::string blank = "the flash holds no labels: every picture, name and colour is erased";
    reply = health();
    // A connected device is not enough: a blank flash keeps the status at 503.
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.object, (json{{"status", "incomplete"}, {"device", "connected"}, {"reason", blank}}));
    json d = Get("/api/v1/device").object;
    EXPECT_EQ(d["flash"], "incomplete");
    EXPECT_EQ(d["flashProblem"], blank);

    ASSERT_EQ(WriteAndWait("full")["state"], "done");
    reply = health();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.object, (json{{"status", "ok"}, {"device", "connected"}, {"flash", "complete"}}));
    d = Get("/api/v1/device").object;
    EXPECT_EQ(d["flash"], "complete");
    // The field goes away and does not stay as an empty text, so a client can test for its
    // presence.
    EXPECT_FALSE(d.contains("flashProblem"));
}

TEST_F(Api, TheLabelSetFileHoldsNoPlaceholder)
{
    StartDevice(TestPorts::Server.At(10));
    Simulator().SetSilent(true);
    StartServer(TestPorts::Server.At(10));
    // The slots from place `from` of the bindings to the end, joined by commas, as the header
    // lists them. `from` is a place and not a slot number; leftOut(1) leaves out the first
    // binding, slot 0.
    auto leftOut = [](size_t from) {
        std::string slots;
        for (size_t i = from; i < SlotBindings.size(); ++i)
            slots += (slots.empty() ? "" : ",") + std::to_string(SlotBindings[i].Slot);
        return slots;
    };
    // Nothing read: every text is the placeholder "Name", and none is a label.
    Reply file = Get("/api/v1/labels.csv");
    // Just the header line: a placeholder in the file would become a real label when the file is
    // loaded again.
    EXPECT_EQ(file.body, "slot,source,text,colour\r\n");
    EXPECT_EQ(file.Header("X-Panelmark-Left-Out"), leftOut(0));
    ASSERT_EQ(Put("/api/v1/labels/0", {{"text", "Given"}}).status, 200);
    file = Get("/api/v1/labels.csv");
    // One edit makes one row. Its colour was not given and is white.
    EXPECT_EQ(file.body, "slot,source,text,colour\r\n0,In 1,Given,#FFFFFF\r\n");
    EXPECT_EQ(file.Header("X-Panelmark-Left-Out"), leftOut(1));

    // An erased flash gives no texts either; a written one gives every text.
    Simulator().SetSilent(false);
    ASSERT_TRUE(WaitUntil([&] { return Get("/api/v1/device").object["flash"] == "incomplete"; }, WaitLimit));
    // Still all but slot 0: reading the blank flash neither turned placeholders into labels nor
    // took away the edit made before it.
    EXPECT_EQ(Get("/api/v1/labels.csv").Header("X-Panelmark-Left-Out"), leftOut(1));
    ASSERT_EQ(WriteAndWait("full")["state"], "done");
    file = Get("/api/v1/labels.csv");
    // Header() gives an empty text for a missing header too, so this holds whether it is absent or
    // empty.
    EXPECT_EQ(file.Header("X-Panelmark-Left-Out"), "");
    // "Name" counts as a label for slot 1 now, because the write put it into the flash. The line
    // end in front makes sure that the match begins at a row.
    EXPECT_TRUE(Has(file.body, "\r\n0,In 1,Given,#FFFFFF\r\n1,In 2,Name,#FFFFFF\r\n")) << file.body;
}

TEST_F(Api, ServesAtOnceWhileTheStartUpReadRuns)
{
    DeviceOptions slow = TestDeviceOptions(TestPorts::Server.At(11));
    slow.replyDelayMs = 100; // every reply: the start-up read would take minutes
    StartDevice(slow);
    // With `false` the call comes back while the start-up read is still going, as "busy" shows
    // below.
    StartServer(TestPorts::Server.At(11), {}, false);
    const json d = Get("/api/v1/device").object;
    EXPECT_EQ(d["connected"], true);
    EXPECT_EQ(d["busy"], true);
    EXPECT_EQ(d["flash"], "unknown");
    EXPECT_EQ(d["flashProblem"], "the flash has not been read yet");
    // Until the flash is read nobody can say whether a label differs from it, so it is neither
    // pending nor written.
    EXPECT_EQ(Get("/api/v1/labels/0").object["state"], "unknown");
    // An edit needs just the server and is taken during the read; a write needs the device, which
    // is busy, and gets a 409.
    EXPECT_EQ(Put("/api/v1/labels/0", {{"text", "Early"}}).status, 200);
    EXPECT_EQ(Call("POST", "/api/v1/write").status, 409);
    EXPECT_EQ(Call("GET", "/healthz", "", {}, false).object["status"], "unknown");
    // The stop does not wait for the read (it would outlast the test's limit).
    StopServer();
    EXPECT_TRUE(
        Has(log.str(), "stopping: auto-write is off; 1 edit is not written; the database keeps it for the next start:"))
        << log.str();
    // The edit is listed with slot, source, text and colour, so the log alone is enough to enter
    // it again.
    EXPECT_TRUE(Has(log.str(), "  slot 0, In 1: \"Early\" #FFFFFF\n")) << log.str();
}

} // namespace
