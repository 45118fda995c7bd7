// What the HTTP interface answers to requests no client library would send:
// bodies that will never come, heads over the limits, the same slot under
// another name, a key given twice; and what every answer says about frames.
#include "ServerFixture.h"
#include "server/http/RequestHead.h"
#include "support/Has.h"
#include "support/RawHttp.h"
#include "support/TestPorts.h"

namespace
{
// The server's read time-out is 5 s: an answer that waited for the body
// would come after it, one made from the head comes at once.
constexpr auto AnswerLimit = 3s;

// Where a head ends, as the library reads heads, and the limits to the byte.
TEST(RequestHead, EndsAtTheBlankLineWithinItsLimits)
{
    // These are 16 bytes: 14 characters, then CR LF. The ends expected below count from here.
    const std::string line = "GET / HTTP/1.1\r\n";
    // The five bytes taken off are "X: " and the CR LF, so `bytes` is the length of the whole line
    // with its ending. It must be at least 5, as the subtraction is unsigned and would wrap.
    auto header = [](size_t bytes) { return "X: " + std::string(bytes - 5, 'h') + "\r\n"; }; // `bytes` long
    // `end` is given only for complete heads. Elsewhere it stays 0 and is not compared.
    struct Case {
        const char* name;
        std::string bytes;
        HeadScan scan;
        size_t end = 0;
    };
    // The ends and limits are worked out to the byte. "Host: a\r\n" and the blank line are 9 + 2 =
    // 11 bytes, so "BODY" lies outside the head. The longest request line is 5 +
    // (MaxRequestLineBytes - 15) + 10 bytes, so its LF counts towards the limit. The largest head
    // is the request line, 16000 bytes of headers, a last header of the remainder less 2, and the
    // 2 bytes of the blank line, which makes exactly MaxHeadBytes.
    const Case cases[] = {
        {"a head and a body", line + "Host: a\r\n\r\nBODY", HeadScan::Complete, line.size() + 11},
        {"not yet ended", line + "Host: a\r\n", HeadScan::Incomplete},
        {"a line ending in LF alone is no end", line + "Host: a\n\n", HeadScan::Incomplete},
        {"then CR LF ends it", line + "Host: a\n\r\n", HeadScan::Complete, line.size() + 10},
        {"the longest request line", "GET /" + std::string(MaxRequestLineBytes - 15, 'p') + " HTTP/1.1\n",
         HeadScan::Incomplete},
        {"a byte longer", "GET /" + std::string(MaxRequestLineBytes - 14, 'p') + " HTTP/1.1\n", HeadScan::LineTooLong},
        {"a longer request line, unfinished", std::string(MaxRequestLineBytes + 1, 'p'), HeadScan::LineTooLong},
        {"the longest header line", line + header(MaxHeaderLineBytes) + "\r\n", HeadScan::Complete,
         line.size() + MaxHeaderLineBytes + 2},
        {"a byte longer", line + header(MaxHeaderLineBytes + 1), HeadScan::TooLarge},
        {"a longer header line, unfinished", line + std::string(MaxHeaderLineBytes + 1, 'h'), HeadScan::TooLarge},
        {"the largest head", line + header(8000) + header(8000) + header(MaxHeadBytes - line.size() - 16002) + "\r\n",
         HeadScan::Complete, MaxHeadBytes},
        {"a byte larger", line + header(8000) + header(8000) + header(MaxHeadBytes - line.size() - 16001) + "\r\n",
         HeadScan::TooLarge},
    };
    // Two rows share the name "a byte longer", so a failure's trace has to be read together with
    // the scan result it expected.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t end = 0;
        EXPECT_EQ(ScanRequestHead(c.bytes, end), c.scan);
        if (c.scan == HeadScan::Complete) {
            EXPECT_EQ(end, c.end);
        }
    }
}

TEST(RequestHead, ABodysLengthIsADecimalNumberGivenOnce)
{
    // The defaults describe a request without a body and a refusal with 400, so most rows give
    // only what differs. The row for 501 has to spell out the kind and the length to reach the
    // status.
    struct Case {
        std::string headers;
        bool taken;
        BodyFraming::Kind kind = BodyFraming::Kind::None;
        uint64_t length = 0;
        int status = 400;
    };
    // Leading zeros and blanks around the number do not matter: "0012" is 12, not octal. The same
    // length twice is taken, two different ones are not. Twenty nines exceed UINT64_MAX, which is
    // 18446744073709551615, and are held at that value instead of wrapping to a small one.
    // Refusing such a length is left to the size limit, which answers 413 in the tests over a
    // connection.
    const Case cases[] = {
        {"", true},
        {"Content-Length: 12\r\n", true, BodyFraming::Kind::Length, 12},
        {"Content-Length:   0012  \r\n", true, BodyFraming::Kind::Length, 12},
        {"Content-Length: 12\r\ncontent-length: 12\r\n", true, BodyFraming::Kind::Length, 12},
        {"Content-Length: 99999999999999999999\r\n", true, BodyFraming::Kind::Length, UINT64_MAX},
        {"Transfer-Encoding: Chunked\r\n", true, BodyFraming::Kind::Chunked},
        {"Content-Length: -5\r\n", false},
        {"Content-Length: 1,2\r\n", false},
        {"Content-Length: \r\n", false},
        {"Content-Length: 0x10\r\n", false},
        {"Content-Length: 12\r\nContent-Length: 13\r\n", false},
        {"Content-Length: 12\r\nTransfer-Encoding: chunked\r\n", false},
        {"Transfer-Encoding: gzip, chunked\r\n", false, BodyFraming::Kind::None, 0, 501},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        // A new request for each case, so that headers of the row before cannot count as given
        // twice.
        httplib::Request head;
        // The framing is judged on a parsed head, so a head that does not parse ends the test
        // here. Even the rows refused below must parse: a bad length is found by FindBodyFraming,
        // not by the parser.
        ASSERT_TRUE(ParseRequestHead("PUT /a%20b?c=1 HTTP/1.1\r\n" + c.headers + "\r\n", head));
        // The path loses its query but keeps its escape: "%20" is not decoded at this stage. The
        // target keeps both.
        EXPECT_EQ(head.path, "/a%20b");
        EXPECT_EQ(head.target, "/a%20b?c=1");
        BodyFraming framing;
        int status = 0;
        std::string why;
        EXPECT_EQ(FindBodyFraming(head, framing, status, why), c.taken);
        if (c.taken) {
            EXPECT_EQ(framing.kind, c.kind);
            EXPECT_EQ(framing.length, c.length);
        } else {
            // A refusal has to bring its own status and a reason, because 400 and 501 are told
            // apart only here.
            EXPECT_EQ(status, c.status);
            EXPECT_FALSE(why.empty());
        }
    }
}

// A header's name is a word: HTTP/1.1 refuses one that is empty, has a blank
// before its colon (which the library does not take for the name it looks
// like, and a proxy in front might) or begins with one (a folded line).
TEST(RequestHead, AHeadersNameHasNoBlanks)
{
    // A blank after the colon or none at all is fine, and so is an empty value. A line without a
    // colon is taken too: the rule is about names that are malformed before a colon or start with
    // a blank.
    const std::pair<std::string, bool> cases[] = {
        {"Content-Length: 3\r\n", true},   {"Content-Length:3\r\n", true},     {"X-Empty:\r\n", true},
        {"Content-Length : 3\r\n", false}, {"Content-Length\t: 3\r\n", false}, {" Folded: x\r\n", false},
        {"\tFolded: x\r\n", false},        {": no name\r\n", false},           {"No-Colon\r\n", true},
    };
    for (const auto& [line, taken] : cases) {
        SCOPED_TRACE(line);
        httplib::Request head;
        std::string why;
        EXPECT_EQ(ParseRequestHead("PUT / HTTP/1.1\r\nHost: a\r\n" + line + "\r\n", head, &why), taken);
        // The reason is filled in exactly when the head is refused, so an empty `why` must go with
        // success.
        EXPECT_EQ(why.empty(), taken) << why;
    }
}

// Sends hand-written bytes to a running server, where a client library would correct or refuse
// them. Each test calls Start with an index of its own before anything else, then uses Raw for one
// request on one connection, or its own RawHttpConnection when it has to send or read more than
// once. Get and Call from the base class check what the server holds afterwards.
class HttpRequests : public ServerTest
{
  protected:
    // Ports 20 and up of the range: HttpConnections takes 0 to 9, TSL 10 and 11.
    void Start(int index)
    {
        // The simulator and the server get the same port because it is the device's: the server
        // connects to it there. The HTTP port that the requests go to is the fixture's `port`.
        StartDevice(TestPorts::ServerHttp.At(20 + index));
        StartServer(TestPorts::ServerHttp.At(20 + index));
    }

    // The checks here cannot be ASSERTs, which need a function that returns void. A failed
    // connection is therefore reported, and the answer's status then fails in the caller as well.
    RawHttpConnection::Answer Raw(const std::string& bytes)
    {
        RawHttpConnection connection(port);
        EXPECT_TRUE(connection.Connected());
        connection.Send(bytes);
        return connection.Read(AnswerLimit);
    }
};

TEST_F(HttpRequests, ABodyThatWillNotBeReadIsRefusedFromTheHead)
{
    Start(0);
    const std::string token = server->Token();
    std::string wrong = token;
    // Changes the first character to one it surely is not, so the wrong token has the right length
    // and differs in a single place.
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    struct Case {
        std::string name;
        std::string token;
        std::string headers; // the body never comes
        int status;
    };
    // The limit is 1 MiB, 1048576 bytes, and 1048577 is the first length over it. The order of the
    // checks shows in the rows: the same length is 413 with the token and 401 without it or with
    // another, so a stranger does not learn the limit.
    const Case cases[] = {
        {"one byte over the limit", token, "Content-Length: 1048577\r\n", 413},
        {"over the limit, no token", "", "Content-Length: 1048577\r\n", 401},
        {"over the limit, another token", wrong, "Content-Length: 1048577\r\n", 401},
        {"a length no number holds", token, "Content-Length: 99999999999999999999\r\n", 413},
        {"a negative length", token, "Content-Length: -5\r\n", 400},
        {"a length with letters", token, "Content-Length: 12x\r\n", 400},
        {"two lengths", token, "Content-Length: 3\r\nContent-Length: 4\r\n", 400},
        {"a length and chunks", token, "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", 400},
        {"another coding", token, "Transfer-Encoding: gzip\r\n", 501},
        {"a length whose name ends in a blank", token, "Content-Length : 3\r\n", 400},
        {"chunks without a token", "", "Transfer-Encoding: chunked\r\n", 401},
        {"waiting for 100 Continue without a token", "", "Content-Length: 3\r\nExpect: 100-continue\r\n", 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpConnection connection(port);
        connection.Send(RawRequest("PUT", "/api/v1/labels.csv", c.token, c.headers));
        const RawHttpConnection::Answer answer = connection.Read(AnswerLimit);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        // Parsing without exceptions gives a discarded value for a body that is not JSON, and
        // `contains` is false for it. The case then fails with the body printed instead of the
        // test ending in an exception.
        EXPECT_TRUE(json::parse(answer.body, nullptr, false).contains("error")) << answer.body;
        EXPECT_TRUE(connection.WaitClosed(AnswerLimit)) << "the body is not read, so the connection ends";
    }
    // The server still serves others after all the refused and closed connections.
    EXPECT_EQ(Get("/api/v1/labels/0").status, 200);
}

// A client that waits for "100 Continue" sends its body once it came.
TEST_F(HttpRequests, ABodyWaitingForContinueIsTakenWithTheToken)
{
    Start(7);
    // The length is taken from this string, 16 bytes, so the head's announcement and the body sent
    // later agree.
    const std::string body = R"({"text":"Later"})";
    RawHttpConnection connection(port);
    connection.Send(RawRequest("PUT", "/api/v1/labels/5", server->Token(),
                               "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\nExpect: 100-continue\r\n"));
    // The interim answer is read by itself before any of the body is sent. The final one follows
    // on the same connection, which is why Raw with its single read does not serve here.
    EXPECT_EQ(connection.Read(AnswerLimit).status, 100);
    connection.Send(body);
    const RawHttpConnection::Answer answer = connection.Read(AnswerLimit);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(Get("/api/v1/labels/5").object["text"], "Later");
}

TEST_F(HttpRequests, OversizedHeadsAreRefusedWithTheirOwnStatus)
{
    Start(1);
    const std::string token = server->Token();
    std::string manyHeaders;
    // About 515 bytes a line and some 20600 in all. Each line is well under the 4000 that pass
    // below, so it is their sum that earns the 431.
    for (int i = 0; i < 40; ++i)
        manyHeaders += "X-Filler-" + std::to_string(i) + ": " + std::string(500, 'f') + "\r\n";
    // A long request line is 414 and long headers are 431, so a client can tell which part to
    // shorten. The row with 4000 bytes shows that a merely large header still gets its answer.
    const std::pair<std::string, int> cases[] = {
        {RawRequest("GET", "/api/v1/labels/0", token, "X-Long: " + std::string(9000, 'x') + "\r\n"), 431},
        {RawRequest("GET", "/api/v1/labels/0", token, manyHeaders), 431},
        {RawRequest("GET", "/api/v1/labels/0?" + std::string(9000, 'q'), token), 414},
        {RawRequest("GET", "/api/v1/labels/0", token, "X-Short: " + std::string(4000, 'x') + "\r\n"), 200},
        {"GET /\r\n\r\n", 400},
        {"FOO / HTTP/1.1\r\n\r\n", 400},
    };
    for (const auto& [request, status] : cases) {
        SCOPED_TRACE(request.substr(0, 40));
        const RawHttpConnection::Answer answer = Raw(request);
        EXPECT_EQ(answer.status, status) << answer.body;
        // The refusals made before any handler runs must be JSON objects too, as API clients parse
        // each answer the same way.
        EXPECT_TRUE(json::parse(answer.body, nullptr, false).is_object()) << answer.body;
    }
}

TEST_F(HttpRequests, ASlotHasOneNameOnly)
{
    Start(2);
    const json before = Get("/api/v1/labels/7").object;
    // Makes sure the snapshot really is slot 7. Comparing two error answers at the end would
    // otherwise pass without proving anything.
    ASSERT_EQ(before.value("slot", -1), 7);
    // %37 is the digit 7 and %30 the digit 0, so decoded these would name real slots. They get 404
    // because only the plain spelling counts.
    for (const char* path : {"/api/v1/labels/007", "/api/v1/labels/07", "/api/v1/labels/%30", "/api/v1/labels/0%37",
                             "/api/v1/labels/%37", "/api/v1/labels/007.png", "/api%2Fv1/labels/7"}) {
        SCOPED_TRACE(path);
        const Reply got = Get(path);
        EXPECT_EQ(got.status, 404) << got.body;
        EXPECT_TRUE(got.object.contains("error"));
        // The path with .png is only read, not written.
        if (!Has(path, ".png")) {
            EXPECT_EQ(Call("PUT", path, R"({"text": "Elsewhere"})").status, 404);
        }
    }
    EXPECT_EQ(Get("/api/v1/labels/7").object, before);
    // Escaped or not, the API is the API: nothing without the token.
    EXPECT_EQ(Call("GET", "/api%2Fv1/labels/7", "", {}, false).status, 401);
    // %61 is the letter a. A 401 and not a 404 shows that the token is asked for before the path's
    // spelling is judged: the path above got 404 when the token was there.
    EXPECT_EQ(Call("GET", "/%61pi/v1/labels", "", {}, false).status, 401);
}

TEST_F(HttpRequests, AKeyGivenTwiceIsRefused)
{
    Start(3);
    const json before = Get("/api/v1/labels/5").object;
    // A plain JSON parse would keep one of the two values without a word. In the second row the
    // two colours have another key between them, so comparing neighbours is not enough to find the
    // repeat.
    const std::pair<std::string, std::string> cases[] = {
        {"/api/v1/labels/5", R"({"text": "One", "text": "Two"})"},
        {"/api/v1/labels/5", R"({"colour": "#FF0000", "text": "One", "colour": "#00FF00"})"},
        {"/api/v1/style", R"({"size": 10, "size": 12})"},
    };
    for (const auto& [path, body] : cases) {
        SCOPED_TRACE(body);
        const Reply reply = Call("PUT", path, body);
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_TRUE(Has(reply.object.value("error", ""), "given twice")) << reply.body;
    }
    // The repeated key sits in an object inside an array, and taking either value would edit a
    // different slot.
    const Reply patch = Call("PATCH", "/api/v1/labels", R"({"labels": [{"slot": 5, "text": "A", "slot": 6}]})");
    EXPECT_EQ(patch.status, 400) << patch.body;
    EXPECT_EQ(Get("/api/v1/labels/5").object, before);
    // The same key in two objects is two keys.
    EXPECT_EQ(
        Call("PATCH", "/api/v1/labels", R"({"labels": [{"slot": 5, "text": "A"}, {"slot": 6, "text": "B"}]})").status,
        200);
}

// An answer is whole or none: a range asked for is not served (the library
// cut the body to it and kept 200, which left the JSON broken; a range it
// could not read was 416 before the token was looked at).
TEST_F(HttpRequests, ARangeAskedForGetsTheWholeAnswer)
{
    Start(5);
    const std::string token = server->Token();
    // The reference for the loop: each answer to a range must equal this body byte for byte.
    const RawHttpConnection::Answer whole = Raw(RawRequest("GET", "/api/v1/labels/0", token));
    ASSERT_EQ(whole.status, 200);
    for (const char* range :
         {"bytes=0-10", "bytes=-5", "bytes=5-", "bytes=0-1,3-4", "bytes=99999999999999999999-", "bytes=x", "lines=1"}) {
        SCOPED_TRACE(range);
        // Header names do not depend on case, so each spelling must be treated alike.
        for (const char* name : {"Range", "range", "RANGE"}) {
            const RawHttpConnection::Answer answer =
                Raw(RawRequest("GET", "/api/v1/labels/0", token, std::string(name) + ": " + range + "\r\n"));
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(answer.body, whole.body);
            EXPECT_EQ(answer.Header("content-range"), "");
        }
        // The same ranges on a PUT without a token: the missing token decides, whatever the range
        // says.
        const RawHttpConnection::Answer refused = Raw(RawRequest(
            "PUT", "/api/v1/labels/0", "", std::string("Range: ") + range + "\r\n", R"({"text": "Ranged"})"));
        EXPECT_EQ(refused.status, 401) << refused.body;
    }
    // The two fallbacks differ, so a text missing on both sides does not count as equal.
    EXPECT_EQ(Get("/api/v1/labels/0").object.value("text", ""), json::parse(whole.body).value("text", "?"));
}

TEST_F(HttpRequests, NoAnswerMayBeFramedByAnotherPage)
{
    Start(4);
    const std::string token = server->Token();
    // The answers come from different places: static pages, the API, its refusals, the check of
    // the head and the library itself. The headers have to be added where all of these pass.
    const std::string requests[] = {
        RawRequest("GET", "/", ""),
        RawRequest("GET", "/app.js", ""),
        RawRequest("GET", "/api/v1/labels/0", token),
        RawRequest("GET", "/api/v1/labels/0", ""),                                     // 401
        RawRequest("GET", "/no-such-page", ""),                                        // 404
        RawRequest("PUT", "/api/v1/labels.csv", token, "Content-Length: 1048577\r\n"), // 413 from the head
        "FOO / HTTP/1.1\r\n\r\n",                                                      // 400 from the library
    };
    for (const std::string& request : requests) {
        SCOPED_TRACE(request.substr(0, 30));
        const RawHttpConnection::Answer answer = Raw(request);
        ASSERT_NE(answer.status, 0);
        // X-Frame-Options and frame-ancestors say the same thing twice, for browsers that know
        // only the older header and for those that follow the policy.
        EXPECT_EQ(answer.Header("x-frame-options"), "DENY");
        EXPECT_TRUE(Has(answer.Header("content-security-policy"), "frame-ancestors 'none'"));
        EXPECT_TRUE(Has(answer.Header("content-security-policy"), "script-src 'self'"));
        EXPECT_EQ(answer.Header("x-content-type-options"), "nosniff");
    }
}

} // namespace
