#pragma once
#include "platform/Result.h"
#include "server/routers/FollowMap.h"
#include "server/routers/FollowMarks.h"
#include "server/routers/FollowResolution.h"
#include "server/routers/RouterClient.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LabelModel;

// The labels of one switcher that follow routers: its follow map and its
// label model. The server gives one; the service follows each in turn.
struct FollowTarget {
    LabelModel* model = nullptr;
    FollowMap map;
};

// Video routers' names into the labels that follow them. One client per
// router; every change a client hears is queued, and one thread of its own
// resolves what each target's map makes of the routers' states and sets the
// labels whose text differs (origin "router", colour kept) in one edit per
// target: the changes heard while an edit is committed go together into the
// next. A router that sends its whole table again, or comes back with it,
// changes nothing; one that comes back with a changed table changes only what
// differs; one that is away leaves the labels as they are.
//
// Each target's model is given the marks of its following labels (which
// router, which port, which input named it, what is cut), for the labels'
// JSON and the refusal of a hand edit. A following label's text changed by
// other means (a recall, a revert, the device's read-back) is set back to
// what its router says at once.
class RouterFollow
{
  public:
    // `say`: a note (a router connected or lost), from any thread.
    explicit RouterFollow(std::function<void(const std::string&)> say = {});
    ~RouterFollow();
    RouterFollow(const RouterFollow&) = delete;
    RouterFollow& operator=(const RouterFollow&) = delete;

    // Starts a client per router and the thread, or none: Failed with the
    // reason (the router named) when a client cannot start (no thread, no
    // wake pipe). A router that cannot be reached is a status, not a failure.
    Outcome Start(std::vector<RouterSettings> routers, std::vector<FollowTarget> targets);
    // The clients closed and joined, then the thread; the models let go.
    void Stop();

    // Every router's state, in the order they were given.
    std::vector<RouterReport> Status() const;
    // The label edits the service made, and the resolutions it ran.
    uint64_t Edits() const;

  private:
    struct Target;
    void Run();
    void Resolve(Target& target, const RouterStates& now, bool whole);
    void Release();

    std::function<void(const std::string&)> say_;
    std::vector<std::unique_ptr<RouterClient>> clients_;
    std::vector<std::unique_ptr<Target>> targets_;

    mutable std::mutex mutex_; // guards what follows
    std::condition_variable wake_;
    RouterStates latest_; // by router name: the state each client last heard
    bool changed_ = false;
    bool stopping_ = false;
    uint64_t edits_ = 0;
    std::thread thread_;
};
