#include "labels/flows/FlowObserver.h"

#include "labels/model/Wording.h"

const char* PhaseName(FlowPhase phase)
{
    switch (phase) {
    case FlowPhase::ReadRecords: return "read-records";
    case FlowPhase::ReadBitmaps: return "read-bitmaps";
    case FlowPhase::Program: return "program";
    case FlowPhase::Verify: return "verify";
    case FlowPhase::ReadBack: return "read-back";
    }
    return "";
}

std::string WriteReport::Summary() const
{
    if (!ok)
        return message.empty() ? std::string("the write did not complete") : message;
    if (pagesChanged == 0)
        return "the flash already held every label: nothing written";
    std::string text = std::string(mode == WriteMode::Full || fellBackToFull ? "full write" : "changed pages only") +
                       (fellBackToFull ? " (the bitmap region could not be read)" : "") + ": " +
                       Counted(pagesChanged, "page", "pages") + " written and read back";
    // The work it took, each count named; an erased block's unchanged pages
    // are programmed again, so there are more programs than pages written.
    std::string work;
    auto add = [&work](int n, const char* one, const char* many, const char* why = "") {
        if (n > 0)
            work += (work.empty() ? "" : ", ") + Counted(n, one, many) + why;
    };
    add(pagePrograms, "page program", "page programs",
        pagePrograms > pagesChanged ? " (unchanged pages of an erased block are programmed again)" : "");
    add(pageReads, "page read", "page reads");
    add(blockErases, "block erase", "block erases");
    add(pageErases, "page erase", "page erases");
    add(redone, "failed erase or program redone", "failed erases or programs redone");
    add(rewritten, "block rewritten because a page did not verify", "blocks rewritten because a page did not verify");
    add(refreshes, "page refreshed to keep it within the chip's limits",
        "pages refreshed to keep them within the chip's limits");
    return work.empty() ? text : text + "; " + work;
}
