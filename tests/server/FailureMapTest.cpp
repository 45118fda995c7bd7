// The one map of a failure's kind to an HTTP status and to an exit code, and
// the result value that carries a failure to them.
#include "platform/Result.h"
#include "server/ServerName.h"
#include "server/routes/Handler.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

// Checks the mapping in three steps. A hand-written table pairs each kind with its HTTP status and
// exit code, and both functions must agree with it; only Refused has the bad-usage exit code. One
// Busy failure then goes through SendFailure, to show that status and JSON body come from the same
// value. The second test covers the carriers: Result and Outcome must give back the kind and
// reason they were built from.
TEST(FailureMap, EveryKindHasItsStatusAndExitCode)
{
    struct Case {
        FailureKind kind;
        int status;
        int exitCode;
    };
    const std::vector<Case> cases = {
        {FailureKind::Refused, 400, ServerExitBadUsage},    {FailureKind::NotFound, 404, ServerExitFailure},
        {FailureKind::Conflict, 409, ServerExitFailure},    {FailureKind::Busy, 409, ServerExitFailure},
        {FailureKind::Failed, 500, ServerExitFailure},      {FailureKind::DeviceFailed, 502, ServerExitFailure},
        {FailureKind::Unavailable, 503, ServerExitFailure}, {FailureKind::TimedOut, 504, ServerExitFailure},
    };
    std::set<FailureKind> seen;
    for (const Case& c : cases) {
        EXPECT_EQ(HttpStatusOf(c.kind), c.status) << int(c.kind);
        EXPECT_EQ(ExitCodeOf(c.kind), c.exitCode) << int(c.kind);
        seen.insert(c.kind);
    }
    // The table names every kind (the last one of the enum included).
    EXPECT_EQ(seen.size(), size_t(FailureKind::Failed) + 1);

    httplib::Response response;
    SendFailure(response, {FailureKind::Busy, "a device operation runs; try again when it has ended"});
    EXPECT_EQ(response.status, 409);
    EXPECT_EQ(response.body, R"({"error":"a device operation runs; try again when it has ended"})");
}

TEST(FailureMap, AResultHoldsItsValueOrItsFailureAsGiven)
{
    const Result<std::string> value = std::string("done");
    ASSERT_TRUE(value.Ok());
    EXPECT_EQ(*value, "done");

    const Result<std::string> failed = Failure{FailureKind::DeviceFailed, "the device stopped answering"};
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.Why().kind, FailureKind::DeviceFailed);
    EXPECT_EQ(failed.Why().reason, "the device stopped answering");

    // An Outcome carries no value, so one built from nothing means success.
    const Outcome ok;
    EXPECT_TRUE(ok.Ok());
    const Outcome refused = Failure{FailureKind::Refused, "a read takes no fields"};
    EXPECT_FALSE(refused.Ok());
    EXPECT_EQ(refused.Why().reason, "a read takes no fields");
}
