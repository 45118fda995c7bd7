#pragma once
// The server's switchers by name. A route, a TSL input or a command finds
// its switcher here and keeps it (a shared pointer) for as long as it works
// on it, so a switcher removed meanwhile ends only once nobody uses it.
#include "server/switcher/Switcher.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class SwitcherRegistry
{
  public:
    using Entry = std::shared_ptr<Switcher>;

    // False when a switcher of that name is held already.
    bool Add(Entry switcher);
    // The switcher taken out (null: none of that name); its user stops it.
    Entry Remove(const std::string& name);

    // The switcher `name`; null when none has it.
    Entry Find(const std::string& name) const;
    // The switcher a request without a name acts on: "default", else the
    // only one; null when there are several and none is "default".
    Entry Default() const;
    // Every switcher, in the order they were added.
    std::vector<Entry> All() const;
    std::vector<std::string> Names() const;
    size_t Size() const;

  private:
    mutable std::mutex mutex_; // guards the list alone: taken for a look, never while a switcher works
    std::vector<Entry> switchers_;
};
