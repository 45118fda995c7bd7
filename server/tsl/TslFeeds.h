#pragma once
#include "labels/model/LabelSet.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

// Which input and display of TSL named a label, and since when. Once the
// label's text is changed by other means (a hand edit, a file, a read-back
// of other names) the feed has ended: `until` says when and `endedBy` by
// what, since the display still feeds the label and its next new text names
// it again.
struct LabelFeed {
    std::string input;    // its name
    uint16_t display = 0; // the index (5.0) or address (3.1, 4.0) as the controller sends it
    // 5.0: the SCREEN of its packet; none for 3.1 and 4.0, which have no
    // screens, and for a feed taken over from before the server's start.
    std::optional<uint16_t> screen;
    // None: the label held the input's last text of that display when the
    // server started (its store kept it), so it was named before.
    std::optional<std::chrono::system_clock::time_point> since;
    std::optional<std::chrono::system_clock::time_point> until;
    EditOrigin endedBy = EditOrigin::Api; // with `until`

    bool Fed() const { return !until; }
};

// The feeds of one label document, slot by slot: changed by the TSL input
// that feeds the document (a text taken, an edit heard) and read for the
// labels' JSON, all under the document's model lock; its own lock is taken
// last. No sockets, no clock: the times come in.
class TslFeeds
{
  public:
    std::optional<LabelFeed> Of(int slot) const;
    // The slot named by `feed`: the same input and display, still feeding
    // it, keep the time they began.
    void Fed(int slot, LabelFeed feed);
    // Its text changed by `origin` (not TSL) at `when`: a feed that goes on
    // ends.
    void Ended(int slot, EditOrigin origin, std::chrono::system_clock::time_point when);

  private:
    mutable std::mutex mutex_;
    std::map<int, LabelFeed> feeds_;
};
