// Which display named a label: when a feed begins, goes on and ends, one
// label through a sequence of texts and edits.
#include "server/tsl/TslFeeds.h"

#include <gtest/gtest.h>

namespace
{
using Clock = std::chrono::system_clock;

Clock::time_point At(int second)
{
    return Clock::time_point(std::chrono::seconds(1'700'000'000 + second));
}

TEST(TslFeeds, AFeedGoesOnWhileItsDisplayNamesTheLabelAndEndsAtAnEditByOtherMeans)
{
    constexpr int Slot = 6;
    struct Step {
        const char* what;
        const char* input; // a text from this input's display; null: an edit of origin `origin`
        uint16_t display;
        EditOrigin origin;
        int at;
        // The feed after it: the input and display, since, until.
        const char* wantInput;
        uint16_t wantDisplay;
        int wantSince;
        int wantUntil; // -1: going on
    };
    const Step steps[] = {
        {"the first text", "router", 12, EditOrigin::Tsl, 10, "router", 12, 10, -1},
        {"a new name of the same display", "router", 12, EditOrigin::Tsl, 20, "router", 12, 10, -1},
        {"another display of the input", "router", 13, EditOrigin::Tsl, 30, "router", 13, 30, -1},
        {"another input", "switcher", 13, EditOrigin::Tsl, 40, "switcher", 13, 40, -1},
        {"a hand edit", nullptr, 0, EditOrigin::Web, 50, "switcher", 13, 40, 50},
        {"a second edit", nullptr, 0, EditOrigin::Api, 60, "switcher", 13, 40, 50},
        {"the display again", "switcher", 13, EditOrigin::Tsl, 70, "switcher", 13, 70, -1},
    };
    TslFeeds feeds;
    EXPECT_FALSE(feeds.Of(Slot));
    feeds.Ended(Slot, EditOrigin::Web, At(0)); // nothing to end
    EXPECT_FALSE(feeds.Of(Slot));
    for (const Step& step : steps) {
        if (step.input) {
            LabelFeed feed;
            feed.input = step.input;
            feed.display = step.display;
            feed.since = At(step.at);
            feeds.Fed(Slot, feed);
        } else {
            feeds.Ended(Slot, step.origin, At(step.at));
        }
        const std::optional<LabelFeed> feed = feeds.Of(Slot);
        ASSERT_TRUE(feed) << step.what;
        EXPECT_EQ(feed->input, step.wantInput) << step.what;
        EXPECT_EQ(feed->display, step.wantDisplay) << step.what;
        EXPECT_EQ(feed->since, At(step.wantSince)) << step.what;
        EXPECT_EQ(feed->Fed(), step.wantUntil < 0) << step.what;
        if (step.wantUntil >= 0) {
            EXPECT_EQ(feed->until, At(step.wantUntil)) << step.what;
            EXPECT_EQ(feed->endedBy, EditOrigin::Web) << step.what; // the edit that ended it
        }
    }
    EXPECT_FALSE(feeds.Of(Slot + 1));
}

} // namespace
