#pragma once
#include "labels/image/FlashContents.h"

#include <optional>
#include <string>

// Whether the flash holds every source's label whole. A label lives in three
// places (its picture page, its name record and its colour record), and a
// write that erased and then stopped leaves some of them erased: the
// multiviewer then shows no label, or one whose name the editors cannot read
// back.
enum class FlashState {
    Complete,   // every source's picture, name and colour are written
    Incomplete, // some of them are erased (a write was interrupted, or none was ever made)
    Unknown,    // a page of the three regions is not known
};
const char* FlashStateName(FlashState state); // "complete", "incomplete", "unknown"

struct FlashSurvey {
    FlashState state = FlashState::Unknown;
    int blankSources = 0; // picture, name and colour all erased
    int partSources = 0;  // some of the three erased, not all
    int unknownPages = 0; // pages of the three regions not known
    std::string problem;  // one sentence a person reads; empty when complete
};

// What `contents` says of every source. A picture page or name record is
// erased when every byte of it is 0xFF: none that a write stores is (the
// page's header holds the last row, 15; a name its terminator). A colour
// record may be written all 0xFF (a colour read from erased flash is written
// back as it was read), so it counts as erased only beside an erased name.
FlashSurvey SurveyFlash(const FlashContents& contents);

// Whether the slot's picture page is known and not erased.
bool HoldsPicture(const FlashContents& contents, int slot);

// What the flash holds of one source against the label meant for it.
enum class LabelInFlash {
    Unknown, // a page of its picture, name or colour is not known
    Written, // its picture, name and colour as meant
    Old,     // a whole label, another than the one meant
    Erased,  // its picture or name erased (by the survey's rule)
};
const char* LabelInFlashName(LabelInFlash what); // "unknown", "written", "old", "erased"
// The source at `slot` in `contents` against the label `target` holds for it.
LabelInFlash InFlash(const FlashContents& contents, const LabelFlashImage& target, int slot);
// What `contents` alone says of the slot: Erased (its picture or name known
// to be erased, whatever is not known of the rest), Unknown (a part not
// known); none when every part is known and none erased, where only the
// label meant tells Written from Old.
std::optional<LabelInFlash> ErasedOrUnknown(const FlashContents& contents, int slot);
