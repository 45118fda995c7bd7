#pragma once
// The result of a call that may fail: its value, or a Failure that says why
// in a sentence a person can read, with the kind of failure that a front end
// maps once (the server's routes to an HTTP status, HttpStatusOf; the
// server's commands to an exit code, ExitCodeOf). The reason is shown as it
// is: a message of the system keeps its text, "ITF_KV:" and all.
//
// The link keeps its 1 / 0 / -1 where the protocol defines them, and a
// yes-or-no question stays a bool; what fails for a reason returns this.
#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

enum class FailureKind {
    Refused,      // the request cannot be done as asked: fix the request
    NotFound,     // what it names is not there
    Conflict,     // it collides with what is there: a name taken, a record changed meanwhile
    Busy,         // another operation runs: the same request may succeed later
    Unavailable,  // nothing to do it with now: no device answers, the server is stopping
    TimedOut,     // it has not ended within its limit (it may still end)
    DeviceFailed, // the device failed during it
    Failed,       // this program failed: its database, a file, the memory
};

struct Failure {
    FailureKind kind = FailureKind::Failed;
    std::string reason;
};

template <class T> class [[nodiscard]] Result
{
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    bool Ok() const { return state_.index() == 0; }
    explicit operator bool() const { return Ok(); }

    T& Value()
    {
        assert(Ok());
        return std::get<0>(state_);
    }
    const T& Value() const
    {
        assert(Ok());
        return std::get<0>(state_);
    }
    T* operator->() { return &Value(); }
    const T* operator->() const { return &Value(); }
    T& operator*() { return Value(); }
    const T& operator*() const { return Value(); }

    const Failure& Why() const
    {
        assert(!Ok());
        return std::get<1>(state_);
    }

  private:
    std::variant<T, Failure> state_;
};

template <> class [[nodiscard]] Result<void>
{
  public:
    Result() = default;
    Result(Failure failure) : failure_(std::move(failure)) {}

    bool Ok() const { return !failure_; }
    explicit operator bool() const { return Ok(); }
    const Failure& Why() const
    {
        assert(!Ok());
        return *failure_;
    }

  private:
    std::optional<Failure> failure_;
};

using Outcome = Result<void>;
