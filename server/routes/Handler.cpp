/*
 * Turns results and failures into JSON answers. The error paths meet in the SendError that takes a
 * message, which hands the finished body to SendJson.
 */
#include "server/routes/Handler.h"

#include "server/json/JsonViews.h"
#include "server/json/RequestBody.h"

#include <stdexcept>

const std::string& ApiRequest::Param(std::string_view name) const
{
    for (const auto& [placeholder, value] : params)
        if (placeholder == name)
            return value;
    // A wrong name here is a mismatch between a handler and its route's pattern, not bad input
    // from the client.
    throw std::logic_error("the route has no placeholder {" + std::string(name) + "}");
}

void SendJson(httplib::Response& response, int status, const nlohmann::json& body)
{
    response.status = status;
    response.set_content(JsonText(body), "application/json");
}

void SendError(httplib::Response& response, int status, const std::string& message, const nlohmann::json& extra)
{
    nlohmann::json body = ErrorJson(message);
    // Extra fields are written last, so one named like a field already in the body replaces it.
    for (const auto& [key, value] : extra.items())
        body[key] = value;
    SendJson(response, status, body);
}

void SendError(httplib::Response& response, const BodyError& error)
{
    nlohmann::json extra = nlohmann::json::object();
    // A negative index means no element is to blame; 0 is the first element and is sent.
    if (error.index >= 0)
        extra["index"] = error.index;
    SendError(response, HttpStatusOf(error.kind), error.message, extra);
}

int HttpStatusOf(FailureKind kind)
{
    switch (kind) {
    case FailureKind::Refused: return 400;
    case FailureKind::NotFound: return 404;
    case FailureKind::Conflict:
    case FailureKind::Busy: return 409;
    case FailureKind::Failed: return 500;
    case FailureKind::DeviceFailed: return 502;
    case FailureKind::Unavailable: return 503;
    case FailureKind::TimedOut: return 504;
    }
    // Reached only by a value that is none of the cases above.
    return 500;
}

void SendFailure(httplib::Response& response, const Failure& failure)
{
    SendError(response, HttpStatusOf(failure.kind), failure.reason);
}
