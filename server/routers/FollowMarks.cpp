/*
 * Keeps one mark per following slot behind a mutex: Reset builds the marks from a map, Named fills
 * in what the router reported, and Of hands out copies.
 */
#include "server/routers/FollowMarks.h"

#include "server/routers/RouterState.h"

std::optional<LabelFollow> FollowMarks::Of(int slot) const
{
    std::lock_guard lock(mutex_);
    const auto mark = marks_.find(slot);
    return mark == marks_.end() ? std::nullopt : std::optional(mark->second);
}

void FollowMarks::Reset(const FollowMap& map)
{
    std::lock_guard lock(mutex_);
    // Marks are rebuilt from scratch, so inputs and times from the previous map do not linger.
    marks_.clear();
    for (const FollowEntry& entry : map.Entries()) {
        LabelFollow& mark = marks_[entry.slot];
        mark.router = entry.router;
        mark.kind = entry.kind;
        mark.port = entry.port;
    }
}

void FollowMarks::Named(int slot, int input, bool shortName, std::string cut,
                        std::chrono::system_clock::time_point when)
{
    std::lock_guard lock(mutex_);
    const auto mark = marks_.find(slot);
    // A slot the current map does not hold is ignored, not added.
    if (mark == marks_.end())
        return;
    mark->second.input = input;
    mark->second.shortName = shortName;
    mark->second.cut = std::move(cut);
    mark->second.since = when;
}

std::string DescribeFollow(const LabelFollow& follow)
{
    return "router " + follow.router + ", " + (follow.kind == FollowKind::Destination ? "destination " : "input ") +
           std::to_string(PanelNumber(follow.port));
}
