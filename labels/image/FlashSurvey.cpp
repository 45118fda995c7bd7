/*
 * Judges from what is known of the flash whether labels are whole, partly erased or blank, and
 * words the finding as one sentence. The survey stops while any page is unknown; otherwise it
 * reduces each bound source to a set of erased parts, counts the sources per set and builds the
 * sentence from those counts. Questions about a single slot settle erased and unknown first, and
 * only then compare bytes with the label meant. Bytes are read only from pages known to be held.
 */
#include "labels/image/FlashSurvey.h"

#include "labels/image/SlotDiff.h"
#include "labels/model/SlotTable.h"

#include <algorithm>
#include <array>
#include <vector>

namespace
{
using RegionId = LabelFlashImage::RegionId;

// The three places of a label, in the order the sentence names them.
enum Part { Picture = 1, Name = 2, Colour = 4 };
// All three bits, 7: a set of parts is a number from 0 to 7 and serves as an index into the
// survey's counts.
constexpr int AllParts = Picture | Name | Colour;

bool Erased(const uint8_t* bytes, int size)
{
    return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0xFF; });
}

// "picture", "name and colour", "picture, name and colour" (plural: "pictures", ...).
std::string PartsText(int parts, bool plural)
{
    static constexpr struct {
        Part part;
        const char* one;
        const char* many;
    } Names[] = {{Picture, "picture", "pictures"}, {Name, "name", "names"}, {Colour, "colour", "colours"}};
    std::vector<std::string> words;
    for (const auto& n : Names)
        if (parts & n.part)
            words.push_back(plural ? n.many : n.one);
    std::string text;
    // The last word gets " and ", those between a comma: three words give "picture, name and
    // colour", two give "name and colour".
    for (size_t i = 0; i < words.size(); ++i)
        text += (i == 0 ? "" : i + 1 == words.size() ? " and " : ", ") + words[i];
    return text;
}

// "the names and colours of 40 sources are erased while their pictures are written"
std::string PatternText(int erased, int sources)
{
    const bool many = sources != 1;
    const std::string count = std::to_string(sources) + (many ? " sources" : " source");
    // Taken first because nothing would be left for the "while ... written" half of the sentence
    // below.
    if (erased == AllParts)
        return count + (many ? " hold" : " holds") + " nothing (" + PartsText(AllParts, false) + " erased)";
    const int written = AllParts & ~erased;
    // `x & (x - 1)` clears the lowest set bit, so it is non-zero when two or more parts are set:
    // name and colour, 6 & 5 = 4, take "are"; the name alone, 2 & 1 = 0, takes "is" for a single
    // source.
    const bool severalErased = many || (erased & (erased - 1)) != 0;
    const bool severalWritten = many || (written & (written - 1)) != 0;
    return "the " + PartsText(erased, many) + " of " + count + (severalErased ? " are" : " is") + " erased while " +
           (many ? "their " : "its ") + PartsText(written, many) + (severalWritten ? " are" : " is") + " written";
}
} // namespace

const char* FlashStateName(FlashState state)
{
    switch (state) {
    case FlashState::Complete: return "complete";
    case FlashState::Incomplete: return "incomplete";
    case FlashState::Unknown: return "unknown";
    }
    return "";
}

FlashSurvey SurveyFlash(const FlashContents& contents)
{
    FlashSurvey survey;
    for (const RegionId id : {LabelFlashImage::Bitmaps, LabelFlashImage::Names, LabelFlashImage::Colours})
        for (int32_t k = 0; k < contents.Pages(id); ++k)
            survey.unknownPages += contents.Known(id, k) ? 0 : 1;
    // Must come before the counting: the bytes of an unknown page mean nothing, and one such page
    // anywhere in the regions, even one without a bound source, leaves the state Unknown and the
    // counts of sources at 0.
    if (survey.unknownPages > 0) {
        survey.state = FlashState::Unknown;
        survey.problem = "what the flash holds is not known: " + std::to_string(survey.unknownPages) +
                         (survey.unknownPages == 1 ? " page was" : " pages were") + " not read";
        return survey;
    }

    // One count for each set of erased parts: index 0 is a whole label, 7 a blank one. Index 4,
    // the colour alone, stays 0 because the colour bit is set only beside the name bit.
    std::array<int, AllParts + 1> sourcesByPattern{};
    for (const SlotBinding& binding : SlotBindings) {
        const int slot = binding.Slot;
        int erased = 0;
        if (Erased(contents.Page(LabelFlashImage::Bitmaps, slot), LabelPage::Size))
            erased |= Picture;
        if (Erased(contents.At(LabelFlashImage::Names, slot * NameRecord::Size), NameRecord::Size))
            erased |= Name;
        // A colour read from erased flash is written back as it was read, all
        // 0xFF: an erased colour record counts only beside an erased name.
        if ((erased & Name) &&
            Erased(contents.At(LabelFlashImage::Colours, slot * ColourRecord::Size), ColourRecord::Size))
            erased |= Colour;
        ++sourcesByPattern[size_t(erased)];
    }
    survey.blankSources = sourcesByPattern[AllParts];
    // Runs from 1 to 6, leaving out the whole labels (0) and the blank ones (7), which are counted
    // apart.
    for (int pattern = 1; pattern < AllParts; ++pattern)
        survey.partSources += sourcesByPattern[size_t(pattern)];
    if (survey.blankSources == 0 && survey.partSources == 0) {
        survey.state = FlashState::Complete;
        return survey;
    }
    survey.state = FlashState::Incomplete;
    if (survey.blankSources == int(SlotBindings.size())) {
        survey.problem = "the flash holds no labels: every picture, name and colour is erased";
        return survey;
    }
    // The patterns met, the most frequent first.
    std::vector<int> patterns;
    for (int pattern = 1; pattern <= AllParts; ++pattern)
        if (sourcesByPattern[size_t(pattern)] > 0)
            patterns.push_back(pattern);
    // Stable, so patterns met equally often stay in rising numeric order and the same contents
    // give the same sentence.
    std::stable_sort(patterns.begin(), patterns.end(),
                     [&](int a, int b) { return sourcesByPattern[size_t(a)] > sourcesByPattern[size_t(b)]; });
    for (int pattern : patterns)
        survey.problem +=
            (survey.problem.empty() ? "" : "; ") + PatternText(pattern, sourcesByPattern[size_t(pattern)]);
    // Added once, after the last pattern. Blank sources beside whole ones do not bring it, since a
    // source never written looks the same.
    if (survey.partSources > 0) // a label part-written is what a write leaves that erased and stopped
        survey.problem += ": a write was interrupted or failed";
    return survey;
}

bool HoldsPicture(const FlashContents& contents, int slot)
{
    // Known is asked first, as the page's bytes mean something only then; an unknown page
    // therefore answers false, just like an erased one.
    return contents.Known(LabelFlashImage::Bitmaps, slot) &&
           !Erased(contents.Page(LabelFlashImage::Bitmaps, slot), LabelPage::Size);
}

const char* LabelInFlashName(LabelInFlash what)
{
    switch (what) {
    case LabelInFlash::Unknown: return "unknown";
    case LabelInFlash::Written: return "written";
    case LabelInFlash::Old: return "old";
    case LabelInFlash::Erased: return "erased";
    }
    return "";
}

std::optional<LabelInFlash> ErasedOrUnknown(const FlashContents& contents, int slot)
{
    const bool pictureKnown = contents.Known(LabelFlashImage::Bitmaps, slot);
    // Names and colours share pages, so the slot's byte offset is divided by the page size: at 32
    // bytes a name, slot 20 starts at byte 640 and lies on page 1; at 4 bytes a colour, 128 slots
    // share a page.
    const bool nameKnown = contents.Known(LabelFlashImage::Names, slot * NameRecord::Size / LabelPage::Size);
    const bool colourKnown = contents.Known(LabelFlashImage::Colours, slot * ColourRecord::Size / LabelPage::Size);
    // A picture or a name known to be erased says enough, whatever is not
    // known of the rest (a full write stopped at its erases has not read the
    // pictures it did not reach).
    if ((pictureKnown && Erased(contents.Page(LabelFlashImage::Bitmaps, slot), LabelPage::Size)) ||
        (nameKnown && Erased(contents.At(LabelFlashImage::Names, slot * NameRecord::Size), NameRecord::Size)))
        return LabelInFlash::Erased;
    if (!pictureKnown || !nameKnown || !colourKnown)
        return LabelInFlash::Unknown;
    return std::nullopt;
}

LabelInFlash InFlash(const FlashContents& contents, const LabelFlashImage& target, int slot)
{
    // Past this point all three parts are known, which the byte comparison below relies on.
    if (const std::optional<LabelInFlash> said = ErasedOrUnknown(contents, slot))
        return *said;
    const HeldSlot held = HeldSlot::Of(contents, slot);
    const HeldSlot meant = HeldSlot::Of(target, slot);
    // The name is compared over all 32 bytes, including those after its terminator, so a target
    // whose tail differs from the flash gives Old even when the text is the same.
    if (std::equal(held.page.begin(), held.page.end(), meant.page.begin()) &&
        std::equal(held.name.begin(), held.name.end(), meant.name.begin()) &&
        std::equal(held.colour.begin(), held.colour.end(), meant.colour.begin()))
        return LabelInFlash::Written;
    return LabelInFlash::Old;
}
