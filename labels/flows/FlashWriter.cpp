/*
 * Erases, programs and verifies label pages while keeping, per block, a record of what a retry
 * must put back. The public steps go through EraseOnce and ProgramOnce, which mark pages as
 * touched and unknown; when one fails, Redo starts again from the block erase. After the pages are
 * written, VerifyAndMend reads the touched ones back through Compare, which alone makes them known
 * again, and rewrites blocks that differ. NoteInDoubt comes last, since it reports the touched
 * pages that are still unknown. A step that returns false has left its reason in failure_.
 */
#include "labels/flows/FlashWriter.h"

#include "flash/DataFlashEngine.h"

#include <algorithm>
#include <cstring>
#include <set>

// True means that the bytes in `out` can be believed, not that they equal `expected`: reads A, B,
// B against an expected C return true with B, so the caller still has to compare. Reads A, B, A
// fail, because each read is compared with the one just before it.
bool ReadPageSure(DataFlashEngine& engine, int32_t address, uint8_t* out, const uint8_t* expected, int& reads)
{
    ++reads;
    if (!engine.ReadPage(FlashChannel, address, out))
        return false;
    if (!expected || std::memcmp(out, expected, LabelPage::Size) == 0)
        return true;
    uint8_t again[LabelPage::Size];
    for (int read = 2; read <= 3; ++read) {
        ++reads;
        if (!engine.ReadPage(FlashChannel, address, again))
            return false;
        if (std::memcmp(again, out, LabelPage::Size) == 0)
            return true;
        std::memcpy(out, again, LabelPage::Size);
    }
    return false;
}

std::string DescribePage(LabelFlashImage& image, const RegionPage& p)
{
    std::string text = std::string(image.RegionOf(p.region).Name) + " page " + std::to_string(p.page);
    if (p.region == LabelFlashImage::Bitmaps) {
        const std::string caption = SourceCaption(p.page);
        text += " (slot " + std::to_string(p.page) + (caption.empty() ? "" : ", " + caption) + ")";
    }
    return text;
}

FlashWriter::FlashWriter(DataFlashEngine& engine, LabelFlashImage& image, FlashContents& contents, WriteReport& report,
                         const WriteInterrupt* interrupt)
    : engine_(engine), image_(image), contents_(contents), report_(report), interrupt_(interrupt)
{
    // The region's Id is the index into the arrays. Held and page-erased pages are one bit each in
    // a byte per block, so a block can have 8 pages at most.
    for (const auto& region : image_.Regions()) {
        holding_[region.Id].assign(size_t(region.Blocks()), 0);
        redos_[region.Id].assign(size_t(region.Blocks()), 0);
        pageErased_[region.Id].assign(size_t(region.Blocks()), 0);
        touched_[region.Id].assign(size_t(region.Pages()), false);
    }
}

void FlashWriter::NoteInDoubt()
{
    // Consecutive pages of a region in doubt, as one range each.
    for (RegionId region : {LabelFlashImage::Bitmaps, LabelFlashImage::Names, LabelFlashImage::Colours}) {
        const std::string name = image_.RegionOf(region).Name;
        const auto& touched = touched_[region];
        for (size_t k = 0; k < touched.size();) {
            // Touched pages 3, 4, 5 and 7 without a confirming read give one range, 3 to 5, and a
            // single entry for 7; a known page ends a range.
            if (!touched[k] || contents_.Known(region, int32_t(k))) {
                ++k;
                continue;
            }
            size_t last = k;
            while (last + 1 < touched.size() && touched[last + 1] && !contents_.Known(region, int32_t(last + 1)))
                ++last;
            if (last == k) {
                report_.pagesInDoubt.push_back(DescribePage(image_, {region, int32_t(k)}));
            } else {
                std::string range = name + " pages " + std::to_string(k) + " to " + std::to_string(last);
                if (region == LabelFlashImage::Bitmaps)
                    range += " (slots " + std::to_string(k) + " to " + std::to_string(last) + ")";
                report_.pagesInDoubt.push_back(range);
            }
            k = last + 1;
        }
    }
}

int32_t FlashWriter::Address(RegionId region, int32_t page)
{
    return int32_t(image_.RegionOf(region).Start) + page * LabelPage::Size;
}

bool FlashWriter::Fail(Failure failure)
{
    failure_ = failure;
    return false;
}

bool FlashWriter::EraseOnce(RegionId region, int32_t block)
{
    ++report_.blockErases;
    // Done before the command goes out and whatever its result: after a failed erase, too, the
    // block's old contents can no longer be relied on.
    for (int32_t k = 0; k < PagesPerBlock; ++k) {
        contents_.Forget(region, block * PagesPerBlock + k);
        touched_[region][size_t(block * PagesPerBlock + k)] = true;
    }
    holding_[region][size_t(block)] = 0;
    pageErased_[region][size_t(block)] = 0;
    return engine_.EraseBlock(FlashChannel, image_.RegionOf(region).FirstBlock() + block);
}

bool FlashWriter::ProgramOnce(RegionId region, int32_t page)
{
    ++report_.pagePrograms;
    contents_.Forget(region, page);
    touched_[region][size_t(page)] = true;
    if (!engine_.ProgramPage(FlashChannel, Address(region, page), image_.PageOf(region, page)))
        return false;
    // Set only after the device reported success, so a page that failed is not among those Redo
    // restores from the mask.
    holding_[region][size_t(page / PagesPerBlock)] |= uint8_t(1u << (page % PagesPerBlock));
    return true;
}

bool FlashWriter::EraseBlock(RegionId region, int32_t block)
{
    return EraseOnce(region, block) || Redo(region, block, std::nullopt, Failure::Erase);
}

bool FlashWriter::Redo(RegionId region, int32_t block, std::optional<int32_t> page, Failure failure)
{
    // Taken once: every erase clears what the block holds, a failed pass too.
    const uint8_t mustHold = holding_[region][size_t(block)];
    // The count is never reset and covers the block's erases and programs together: a block that
    // spent two redos on its erase has one left for its pages.
    while (redos_[region][size_t(block)] < MaxRedos) {
        // The first stop request does not end a redo, which could leave pages the block held
        // erased; the second one does, before the next erase.
        if (StopReading())
            return Fail(Failure::Interrupted);
        ++redos_[region][size_t(block)];
        ++report_.redone;
        if (!EraseOnce(region, block))
            continue;
        bool ok = true;
        // A mask of binary 101 puts back the block's first and third pages from the image. Pages
        // without a bit stay erased, apart from the requested one, which follows last.
        for (int32_t k = 0; ok && k < PagesPerBlock; ++k)
            if (mustHold & (1u << k))
                ok = ProgramOnce(region, block * PagesPerBlock + k);
        if (ok && (!page || ProgramOnce(region, *page)))
            return true;
    }
    return Fail(failure);
}

bool FlashWriter::ProgramPage(RegionId region, int32_t page)
{
    return ProgramOnce(region, page) || Redo(region, page / PagesPerBlock, page, Failure::Program);
}

bool FlashWriter::RewriteBlock(RegionId region, int32_t block)
{
    if (!EraseBlock(region, block))
        return false;
    for (int32_t k = 0; k < PagesPerBlock; ++k)
        if (!ProgramPage(region, block * PagesPerBlock + k))
            return false;
    return true;
}

// Call it before RewritePage for each neighbour that already holds its target: a redo erases the
// whole block and restores only pages with a bit, so a neighbour left out would be lost.
void FlashWriter::AssumeHolding(RegionId region, int32_t page)
{
    holding_[region][size_t(page / PagesPerBlock)] |= uint8_t(1u << (page % PagesPerBlock));
}

bool FlashWriter::RewritePage(RegionId region, int32_t page)
{
    const int32_t block = page / PagesPerBlock;
    const uint8_t bit = uint8_t(1u << (page % PagesPerBlock));
    ++report_.pageErases;
    contents_.Forget(region, page);
    touched_[region][size_t(page)] = true;
    // The bit has to go before ProgramPage: if it stayed set, Redo would program this page with
    // the held ones and then once more as the requested page, with no erase between.
    holding_[region][size_t(block)] &= uint8_t(~bit);
    // When the page erase fails, the whole block is erased and written instead, which brings the
    // neighbours to their target in the image as well.
    if (!engine_.ErasePage(FlashChannel, Address(region, page)))
        return RewriteBlock(region, block);
    // Remembered until the next block erase, so that VerifyAndMend can tell a mismatch that
    // followed a page erase.
    pageErased_[region][size_t(block)] |= bit;
    return ProgramPage(region, page);
}

std::vector<RegionPage> FlashWriter::Compare(const std::vector<RegionPage>& pages, FlowObserver& observer, int& done,
                                             int total)
{
    std::vector<RegionPage> differing;
    uint8_t read[LabelPage::Size];
    for (const RegionPage& p : pages) {
        if (StopReading()) // the pages left are not known: each was forgotten as it was touched
            break;
        // What was read is recorded even when it differs from the target, so the contents stay
        // true to the flash; the Holds test below then picks out the page.
        if (ReadPageSure(engine_, Address(p.region, p.page), read, image_.PageOf(p.region, p.page), report_.pageReads))
            contents_.Set(p.region, p.page, read);
        else
            contents_.Forget(p.region, p.page);
        if (!contents_.Holds(p.region, p.page, image_.PageOf(p.region, p.page)))
            differing.push_back(p);
        // Rewritten blocks are read again on top of the first round, so the count is capped: with
        // a total of 10, eight more reads still report 10 of 10.
        done = std::min(done + 1, total);
        observer.Progress(FlowPhase::Verify, done, total);
    }
    return differing;
}

std::vector<RegionPage> FlashWriter::Touched() const
{
    std::vector<RegionPage> pages;
    for (RegionId region : {LabelFlashImage::Bitmaps, LabelFlashImage::Names, LabelFlashImage::Colours})
        for (size_t k = 0; k < touched_[region].size(); ++k)
            if (touched_[region][k])
                pages.push_back({region, int32_t(k)});
    return pages;
}

bool FlashWriter::VerifyAndMend(FlowObserver& observer)
{
    const std::vector<RegionPage> pages = Touched();
    const int total = int(pages.size());
    int done = 0;
    observer.Progress(FlowPhase::Verify, 0, total);
    std::vector<RegionPage> differing = Compare(pages, observer, done, total);
    // Compare breaks off at the second request without listing the pages left, so an empty list
    // proves success only while StopReading is still false.
    if (StopWriting()) {
        if (differing.empty() && !StopReading())
            return true;
        return Fail(Failure::Interrupted);
    }
    for (int attempt = 0; attempt < MaxRewrites && !differing.empty(); ++attempt) {
        // A set, so that a block with several differing pages is rewritten once per round.
        std::set<std::pair<int, int32_t>> blocks;
        for (const RegionPage& p : differing) {
            const int32_t block = p.page / PagesPerBlock;
            // Looked at before the rewrite, because its block erase clears these bits.
            if (pageErased_[p.region][size_t(block)] & (1u << (p.page % PagesPerBlock)))
                pageEraseDistrusted_ = true;
            blocks.insert({p.region, block});
        }
        std::vector<RegionPage> again;
        for (const auto& [region, block] : blocks) {
            if (StopWriting())
                return Fail(Failure::Interrupted);
            ++report_.rewritten;
            if (!RewriteBlock(RegionId(region), block))
                return false;
            // The whole block is read again, including pages that had verified, since the erase
            // made them unknown.
            for (int32_t k = 0; k < PagesPerBlock; ++k)
                again.push_back({RegionId(region), block * PagesPerBlock + k});
        }
        differing = Compare(again, observer, done, total);
    }
    // Must come before the test for an empty list, which a comparison cut short can also leave.
    // With writing stopped, pages that still differ count as interrupted, not as bad pages.
    if (StopReading() || (StopWriting() && !differing.empty()))
        return Fail(Failure::Interrupted);
    if (differing.empty())
        return true;
    for (const RegionPage& p : differing)
        report_.badPages.push_back(DescribePage(image_, p));
    return Fail(Failure::Verify);
}
