#pragma once
// The requests of a fuzzing client of the server's HTTP interface: a valid
// request of one of the routes, drawn from a seed, then mutated where it
// goes out: its method, its path (percent-escapes, dots, bytes), its query,
// its header lines, how its body is framed (Content-Length and
// Transfer-Encoding, right and wrong), its size (heads over the limits), and
// its body (JSON or a label-set file, edited as a value and as bytes).
//
// An honest request carries a token that may change what it asks for, where
// a token belongs; any other request carries none, a wrong one (made up, or
// a real one with a byte changed), the viewer's, or a real one in a place
// that is no token's (the query, a cookie, another scheme). Such a request
// must change nothing, whatever else it holds.
#include "support/Fuzzer.h"

#include <string>
#include <string_view>
#include <vector>

// The secrets a fuzzing client knows. The viewer's reads only.
struct FuzzSecrets {
    std::string admin;
    std::string operatorToken;
    std::string viewer;
};

// How often (in percent of the requests) each kind of mutation is made.
struct FuzzMix {
    int head = 30;     // the request line or a header line edited
    int body = 30;     // the body edited (a request that has one)
    int framing = 10;  // Content-Length or Transfer-Encoding not as the body is
    int oversize = 2;  // a request line, header line or head over its limit, or a body over 1 MiB
    int cut = 4;       // the bytes end before the request does
    int bytes = 10;    // a few bytes anywhere changed after all that
    bool csv = true;   // the label-set file routes
    bool json = true;  // the JSON routes
    bool other = true; // the routes without a body, the page, the open routes
};

struct FuzzRequest {
    std::string route;  // the route it began as ("PUT /api/v1/labels/{slot}")
    std::string method; // the method it has as sent ("HEAD": an answer without a body)
    std::string bytes;  // what goes out on the connection
    bool honest = false;
    std::string credential; // "honest", or what a request that is not carries ("none", "near", "viewer", ...)
    // The bytes are one whole request that the server can frame: it must
    // answer, and the connection may carry the next one.
    bool whole = true;
    bool stream = false; // an event stream: the answer's body never ends
};

class HttpRequestFuzzer
{
  public:
    // Requests for the server whose device answers on 127.0.0.2:`devicePort`:
    // no request would move the server to another device (an honest one) or
    // off this machine (any).
    HttpRequestFuzzer(uint64_t seed, FuzzSecrets secrets, int devicePort, FuzzMix mix = {});

    FuzzRequest Next(bool honest);

    Fuzzer& Random() { return random_; }

  private:
    struct Draft;
    Draft Valid();
    std::string Credential(bool honest, Draft& draft);
    void MutateHead(Draft& draft);
    void MutateFraming(Draft& draft);
    void Oversize(Draft& draft);
    std::string JsonBody(int kind);
    std::string LabelFile();
    std::string MutateJson(const std::string& body);
    std::string MutateLabelFile(const std::string& body);
    bool KeepsTheDevice(const FuzzRequest& request, bool honest) const;

    Fuzzer random_;
    FuzzSecrets secrets_;
    int devicePort_;
    FuzzMix mix_;
};

// Pieces of JSON a parser gives a meaning to (escapes, numbers no double or
// integer holds, bytes that are not UTF-8, the routes' keys), for mutations.
const std::vector<std::string_view>& JsonWordsOfMeaning();

// Whether `bytes` holds `secret` anywhere.
bool Holds(const std::string& bytes, const std::string& secret);
// The bytes with what is not printable as \xNN, cut after `limit`: for a report.
std::string Printable(const std::string& bytes, size_t limit = 400);
