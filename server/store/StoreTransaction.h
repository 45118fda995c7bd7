#pragma once
// A write transaction of the store, for ServerStore and SwitcherStore alone:
// begun when made, rolled back unless committed. The entries it makes take
// their retention clock reading from Stamp; its commit saves the clock and,
// when it changed anything, one more generation. With the store's lock held.
#include "server/store/ServerStore.h"

class ServerStore::Transaction
{
  public:
    explicit Transaction(ServerStore& store);
    bool Began() const { return transaction_.Began(); }

    // The reading for an entry made at `now` (the wall clock): the clock
    // moves by the time since the newest entry, at most MaxCountedGapMs, and
    // not at all when the wall clock went back.
    int64_t Stamp(int64_t now);
    bool Commit(std::string& why);

  private:
    ServerStore& store_;
    SqliteTransaction transaction_;
    RetentionClock clock_;
    int64_t changes_;
};
