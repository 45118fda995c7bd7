/*
 * Keeps switchers as shared pointers in the order they were added, one per name, with one mutex
 * around each look at the list. Lookups hand out copies of the pointers, so callers work on a
 * switcher without the lock and keep it alive after a Remove.
 */
#include "server/switcher/SwitcherRegistry.h"

#include "server/events/ServerEvents.h"

#include <algorithm>

bool SwitcherRegistry::Add(Entry switcher)
{
    std::lock_guard lock(mutex_);
    // Checked under the same lock as the push_back, so of two concurrent adds of one name the
    // second gets false. The entry must not be null.
    for (const Entry& held : switchers_)
        if (held->Name() == switcher->Name())
            return false;
    switchers_.push_back(std::move(switcher));
    return true;
}

SwitcherRegistry::Entry SwitcherRegistry::Remove(const std::string& name)
{
    std::lock_guard lock(mutex_);
    const auto at =
        std::find_if(switchers_.begin(), switchers_.end(), [&](const Entry& held) { return held->Name() == name; });
    if (at == switchers_.end())
        return nullptr;
    // Moved out first, since erase destroys the list's own pointer.
    Entry removed = std::move(*at);
    switchers_.erase(at);
    return removed;
}

SwitcherRegistry::Entry SwitcherRegistry::Find(const std::string& name) const
{
    std::lock_guard lock(mutex_);
    for (const Entry& held : switchers_)
        if (held->Name() == name)
            return held;
    return nullptr;
}

SwitcherRegistry::Entry SwitcherRegistry::Default() const
{
    std::lock_guard lock(mutex_);
    for (const Entry& held : switchers_)
        if (held->Name() == DefaultSwitcher)
            return held;
    // With "a" alone the result is "a"; with "a" and "b", or an empty list, it is null.
    return switchers_.size() == 1 ? switchers_.front() : nullptr;
}

std::vector<SwitcherRegistry::Entry> SwitcherRegistry::All() const
{
    std::lock_guard lock(mutex_);
    return switchers_;
}

std::vector<std::string> SwitcherRegistry::Names() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const Entry& held : switchers_)
        names.push_back(held->Name());
    return names;
}

size_t SwitcherRegistry::Size() const
{
    std::lock_guard lock(mutex_);
    return switchers_.size();
}
