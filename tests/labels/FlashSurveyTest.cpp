// Whether the flash holds every source's label whole: a table of flashes, no
// device.
#include "labels/image/FlashSurvey.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
using RegionId = LabelFlashImage::RegionId;

// Every page known: pictures and records written (no byte 0xFF), then the
// case's parts erased.
struct Flash {
    // Members are constructed in the order they are declared, and contents is built from image, so
    // image has to come first.
    LabelFlashImage image;
    FlashContents contents{image};

    Flash()
    {
        // All zeros, so no byte reads as erased and the survey of an untouched Flash is Complete.
        // Each case then removes only the parts it names.
        const uint8_t written[LabelPage::Size] = {};
        for (const RegionId id : {LabelFlashImage::Bitmaps, LabelFlashImage::Names, LabelFlashImage::Colours})
            for (int32_t k = 0; k < contents.Pages(id); ++k)
                contents.Set(id, k, written);
    }
    // Read, change, write back: the page is copied, the range is set to 0xFF and the whole page is
    // set again, so bytes outside the range keep their values. The range must lie within one page,
    // because only the page of `offset` is fetched. For the picture of slot 7 the offset is 7 *
    // LabelPage::Size, which gives page 7, remainder 0 and a full page of 0xFF.
    void Erase(RegionId id, int32_t offset, int size)
    {
        const int32_t page = offset / LabelPage::Size;
        uint8_t bytes[LabelPage::Size];
        std::copy_n(contents.Page(id, page), LabelPage::Size, bytes);
        std::fill_n(bytes + offset % LabelPage::Size, size, 0xFF);
        contents.Set(id, page, bytes);
    }
    void ErasePicture(int slot) { Erase(LabelFlashImage::Bitmaps, slot * LabelPage::Size, LabelPage::Size); }
    void EraseName(int slot) { Erase(LabelFlashImage::Names, slot * NameRecord::Size, NameRecord::Size); }
    void EraseColour(int slot) { Erase(LabelFlashImage::Colours, slot * ColourRecord::Size, ColourRecord::Size); }
    // The sources from `first` on, `count` of them, in slot order.
    void ForSources(size_t first, size_t count, const std::function<void(int)>& each)
    {
        // `first` is an index into SlotBindings, not a slot number. The slots have gaps after 35,
        // so ForSources(0, 40, ...) ends at index 39, which is slot 62. first + count must not
        // exceed the number of bindings.
        for (size_t i = first; i < first + count; ++i)
            each(SlotBindings[i].Slot);
    }
};

TEST(FlashSurvey, SaysWhichPartsOfWhichLabelsAreErased)
{
    const size_t all = SlotBindings.size();
    // Ends the message once, after the last group of partly erased labels. A source with all three
    // parts erased does not get it.
    const char* interrupted = ": a write was interrupted or failed";
    const struct {
        const char* name;
        std::function<void(Flash&)> prepare;
        FlashState state;
        std::string problem;
        // `blank` counts sources with picture, name and colour all erased, `part` those with a
        // mixture. A source whose colour alone is erased counts in neither, and the flash is still
        // Complete.
        int blank, part;
    } cases[] = {
        {"every label written", [](Flash&) {}, FlashState::Complete, "", 0, 0},
        {"never written",
         [&](Flash& f) {
             // With all 99 sources blank the message is a sentence of its own instead of "99
             // sources hold nothing".
             f.ForSources(0, all, [&](int s) {
                 f.ErasePicture(s);
                 f.EraseName(s);
                 f.EraseColour(s);
             });
         },
         FlashState::Incomplete, "the flash holds no labels: every picture, name and colour is erased", 99, 0},
        {"a full write stopped after its pictures",
         [&](Flash& f) {
             f.ForSources(0, 40, [&](int s) {
                 f.EraseName(s);
                 f.EraseColour(s);
             });
         },
         FlashState::Incomplete,
         std::string("the names and colours of 40 sources are erased while their pictures are written") + interrupted,
         0, 40},
        {"a page erased and not programmed again", [](Flash& f) { f.ErasePicture(SlotBindings[7].Slot); },
         FlashState::Incomplete,
         std::string("the picture of 1 source is erased while its name and colour are written") + interrupted, 0, 1},
        {"some labels never written",
         [&](Flash& f) {
             f.ForSources(90, 9, [&](int s) {
                 f.ErasePicture(s);
                 f.EraseName(s);
                 f.EraseColour(s);
             });
         },
         FlashState::Incomplete, "9 sources hold nothing (picture, name and colour erased)", 9, 0},
        {"a colour read from erased flash and written back", [](Flash& f) { f.EraseColour(SlotBindings[3].Slot); },
         FlashState::Complete, "", 0, 0},
        {"a mix, the most frequent first",
         [&](Flash& f) {
             // The two groups do not overlap: indexes 0 and 1 lose only the name, 2 to 4 lose
             // everything. That gives 3 blank and 2 partial sources, and the group of three is
             // named first although it comes later in slot order.
             f.ForSources(0, 2, [&](int s) { f.EraseName(s); });
             f.ForSources(2, 3, [&](int s) {
                 f.ErasePicture(s);
                 f.EraseName(s);
                 f.EraseColour(s);
             });
         },
         FlashState::Incomplete,
         std::string("3 sources hold nothing (picture, name and colour erased); the names of 2 sources are erased "
                     "while their pictures and colours are written") +
             interrupted,
         3, 2},
        {"a page not read", [](Flash& f) { f.contents.Forget(LabelFlashImage::Names, 3); }, FlashState::Unknown,
         "what the flash holds is not known: 1 page was not read", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Flash for every case, or the erasures of one case would be counted in the next.
        Flash flash;
        c.prepare(flash);
        const FlashSurvey survey = SurveyFlash(flash.contents);
        EXPECT_EQ(survey.state, c.state);
        EXPECT_EQ(survey.problem, c.problem);
        EXPECT_EQ(survey.blankSources, c.blank);
        EXPECT_EQ(survey.partSources, c.part);
    }
    EXPECT_STREQ(FlashStateName(FlashState::Incomplete), "incomplete");
}

} // namespace
