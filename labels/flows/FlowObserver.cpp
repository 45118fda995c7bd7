/*
 * Gives a phase its fixed word and condenses a finished WriteReport into one line of text, leaving
 * out the counts that are zero at its end.
 */
#include "labels/flows/FlowObserver.h"

const char* PhaseName(FlowPhase phase)
{
    switch (phase) {
    case FlowPhase::ReadRecords: return "read-records";
    case FlowPhase::ReadBitmaps: return "read-bitmaps";
    case FlowPhase::Program: return "program";
    case FlowPhase::Verify: return "verify";
    case FlowPhase::ReadBack: return "read-back";
    }
    // Every enumerator returns above, so only a value cast from outside the enumeration gets here.
    return "";
}

std::string WriteReport::Summary() const
{
    // A failed write gives its message alone, even when pages were already erased or programmed.
    if (!ok)
        return message.empty() ? std::string("the write did not complete") : message;
    if (pagesChanged == 0)
        return "the flash already held every label: nothing written";
    // A write that fell back keeps mode Changed, so fellBackToFull is tested too before the text
    // says "full write".
    std::string text = std::string(mode == WriteMode::Full || fellBackToFull ? "full write" : "changed pages only") +
                       (fellBackToFull ? " (the bitmap region could not be read)" : "") + ": " +
                       std::to_string(pagesChanged) + " pages written (" + std::to_string(blockErases) +
                       " block erases, " + std::to_string(pageErases) + " page erases, " +
                       std::to_string(pagePrograms) + " programs), " + std::to_string(pageReads) + " pages verified";
    if (redone)
        text += ", " + std::to_string(redone) + " redone";
    if (rewritten)
        text += ", " + std::to_string(rewritten) + " blocks rewritten";
    if (refreshes)
        text += ", " + std::to_string(refreshes) + " pages refreshed";
    return text;
}
