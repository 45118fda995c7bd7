#pragma once
// What the routes of several resources read from a request alike: who sends
// it, its query's numbers, an id of the path, a label-set file as its body.
#include "labels/model/LabelSetFile.h"
#include "server/json/RequestBody.h"
#include "server/routes/Handler.h"
#include "server/store/ServerStore.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Entries of one page of the audit or the history, at most.
inline constexpr int MaxPage = 1000;

// Who sends `request`, for the audit: "web" or "api" (or `origin` when
// given), the client's address, the token's name.
ChangeSource SourceOf(const ApiRequest& request, const std::string& origin = "");

// Whether a request asks for the labels' bitmaps ("?bitmap=1"; "0" or none:
// not); false with the error for another value.
bool WantsBitmaps(const ApiRequest& request, bool& wanted, BodyError& error);

// A query parameter as a whole number in [low, high], none when the query
// has none; false with the error.
bool IntParam(const httplib::Request& http, const char* name, int64_t low, int64_t high, std::optional<int64_t>& value,
              BodyError& error);

// An id of the path: a positive decimal number, else 404.
bool ParseId(const std::string& text, int64_t& id, BodyError& error);

// What the path's {id} names, as `find` gives it for the id (an optional);
// none, with the 404 sent (`notFound` its sentence), when the id is no
// number or names nothing.
template <typename Find>
auto FindById(const ApiRequest& request, httplib::Response& response, const std::string& notFound, Find find)
    -> decltype(find(int64_t()))
{
    int64_t id = 0;
    BodyError error;
    if (!ParseId(request.Param("id"), id, error)) {
        SendError(response, error);
        return std::nullopt;
    }
    auto found = find(id);
    if (!found)
        SendError(response, 404, notFound);
    return found;
}

// The body as a label-set file: its rows, each text one a label may hold,
// and the file's warnings as sentences; false with the 400 sent, naming the
// line. `sayOneLine`: a file that does not parse and came as one line is
// told how to send it with its line ends.
bool ReadLabelFile(const ApiRequest& request, bool sayOneLine, std::vector<LabelRow>& rows, nlohmann::json& warnings,
                   httplib::Response& response);
