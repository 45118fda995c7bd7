/*
 * Turns the counters and per-label states of a finished write into text for people, and phases
 * into fixed names. Summary tells what the write did and what work it took; InFlashSummary and
 * SourcesHolding tell what the flash holds afterwards, both from the inFlash array. Nothing here
 * changes the report, so the texts can be asked for in any order once the write has filled it in.
 */
#include "labels/flows/FlowObserver.h"

#include "labels/model/Wording.h"

#include <algorithm>

const char* PhaseName(FlowPhase phase)
{
    switch (phase) {
    case FlowPhase::ReadRecords: return "read-records";
    case FlowPhase::ReadBitmaps: return "read-bitmaps";
    case FlowPhase::Erase: return "erase";
    case FlowPhase::Program: return "program";
    case FlowPhase::Verify: return "verify";
    case FlowPhase::ReadBack: return "read-back";
    }
    // Reached only by a value outside the enumeration, as each phase returns its name above.
    return "";
}

std::string WriteReport::Summary() const
{
    // An interrupted write is described by how far it came, and its message is left out, so this
    // test precedes the general failure.
    if (!ok && interrupted)
        return blockErases + pageErases == 0
                   ? std::string("stopped before anything was erased")
                   : "stopped before its end: " + Counted(pagesChanged, "page", "pages") + " erased or programmed";
    if (!ok)
        return message.empty() ? std::string("the write did not complete") : message;
    if (pagesChanged == 0)
        return "the flash already held every label: nothing written";
    // A write asked for as Changed that fell back is called a full write, with the reason in
    // brackets.
    std::string text = std::string(mode == WriteMode::Full || fellBackToFull ? "full write" : "changed pages only") +
                       (fellBackToFull ? " (the bitmap region could not be read)" : "") + ": " +
                       Counted(pagesChanged, "page", "pages") + " written and read back";
    // The work it took, each count named; an erased block's unchanged pages
    // are programmed again, so there are more programs than pages written.
    std::string work;
    // Counts of zero are left out, and the comma is put before every part but the first.
    auto add = [&work](int n, const char* one, const char* many, const char* why = "") {
        if (n > 0)
            work += (work.empty() ? "" : ", ") + Counted(n, one, many) + why;
    };
    // With 3 pages changed and 8 programmed, the explanation is added; with 3 and 3 it is not.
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

int WriteReport::CountInFlash(LabelInFlash what) const
{
    return int(std::count(inFlash.begin(), inFlash.end(), what));
}

std::string WriteReport::InFlashSummary() const
{
    // Without an erase the labels are as they were, so there is nothing to tell.
    if (ok || heldUntil || blockErases + pageErases == 0)
        return "";
    std::vector<std::string> held;
    const std::pair<LabelInFlash, const char*> parts[] = {
        {LabelInFlash::Written, " as written"}, {LabelInFlash::Erased, " erased"}, {LabelInFlash::Old, " as before"}};
    for (const auto& [what, words] : parts)
        if (const int n = CountInFlash(what); n > 0)
            held.push_back(std::to_string(n) + words);
    std::string text = "of the " + std::to_string(inFlash.size()) + " labels";
    if (!held.empty()) {
        text += ", the flash holds ";
        // Counts of 40, 3 and 56 become "40 as written, 3 erased and 56 as before"; with two parts
        // only "and" joins them.
        for (size_t i = 0; i < held.size(); ++i)
            text += (i == 0 ? "" : i + 1 == held.size() ? " and " : ", ") + held[i];
    }
    // Unknown labels stand apart from what the flash holds; the semicolon is needed only when a
    // list of held labels precedes them.
    if (const int unknown = CountInFlash(LabelInFlash::Unknown); unknown > 0)
        text += std::string(held.empty() ? " " : "; ") + std::to_string(unknown) + (unknown == 1 ? " is" : " are") +
                " not known (pages the write touched and did not read back)";
    return text;
}

std::string WriteReport::SourcesHolding(LabelInFlash what) const
{
    std::string text;
    auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    const size_t count = inFlash.size();
    for (size_t i = 0; i < count;) {
        if (inFlash[i] != what) {
            ++i;
            continue;
        }
        size_t last = i;
        while (last + 1 < count && inFlash[last + 1] == what)
            ++last;
        // The index is a position in SlotBindings, not a slot number, so the caption is looked up
        // through the binding.
        const std::string first = SourceCaption(SlotBindings[i].Slot);
        // One label stands alone, two neighbours are both named, and three or more become a range:
        // matches at positions 0, 1, 2, 5 and 6 give "first to third, sixth, seventh" in captions.
        if (last == i)
            add(first);
        else if (last == i + 1)
            add(first + ", " + SourceCaption(SlotBindings[last].Slot));
        else
            add(first + " to " + SourceCaption(SlotBindings[last].Slot));
        i = last + 1;
    }
    return text;
}
