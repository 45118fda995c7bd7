/*
 * Moves the composed label image to the flash and reads the records back, using what the flash is
 * known to hold to decide which pages need work. Write brackets the job with the wear ledger's
 * load and save when a wear is kept; WriteUnkept then learns unknown pages and takes the full or
 * the changed path. Both paths plan, let the wear refresh pages, and leave erasing, programming
 * and verifying to a FlashWriter. The image must be composed and its record buffers filled first,
 * because pages are programmed from it.
 */
#include "labels/flows/Transfer.h"

#include "flash/DataFlashEngine.h"
#include "flash/FlashWear.h"
#include "labels/flows/FlashWriter.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace
{
using RegionId = LabelFlashImage::RegionId;

// The order in which a write erases the regions, and in which it programs them.
constexpr RegionId EraseOrder[] = {LabelFlashImage::Names, LabelFlashImage::Colours, LabelFlashImage::Bitmaps};
// A full write erases the names and colours first and programs them last, so one cut short among
// the bitmaps leaves the records erased. A changed write follows this order too, through
// PlanChanged.
constexpr RegionId ProgramOrder[] = {LabelFlashImage::Bitmaps, LabelFlashImage::Names, LabelFlashImage::Colours};

// Fills in what the failure means for the operator.
WriteReport& Failed(WriteReport& report, FlashWriter::Failure failure)
{
    report.ok = false;
    switch (failure) {
    case FlashWriter::Failure::Erase: report.message = EraseErrorMessage; break;
    case FlashWriter::Failure::Verify: report.message = VerifyErrorMessage; break;
    // A stop is no error: it sets the flag and gives no message.
    case FlashWriter::Failure::Interrupted: report.interrupted = true; break;
    default: report.message = WritePageErrorMessage; break;
    }
    return report;
}

// Whether rewriting `pages` pages of a block one by one costs less chip time
// than erasing and programming the whole block.
bool PageErasesCheaper(int pages)
{
    // A block rewrite programs all its pages, so the block erase is weighed against the extra page
    // erases. If a page erase took 10 ms, a program 2 ms, a block erase 40 ms and a block had 8
    // pages, the block would cost 56 ms: 4 pages at 48 ms go one by one, 5 at 60 ms do not. A tie
    // goes to the block.
    return pages * (CommonChip.typicalPageEraseMs + CommonChip.typicalPageProgramMs) <
           CommonChip.typicalBlockEraseMs + FlashWriter::PagesPerBlock * CommonChip.typicalPageProgramMs;
}
// The wear the session gave the engine, when it keeps one (the engine sees
// only its WearObserver side): a write tracks, loads and saves it.
FlashWear* KeptWear(DataFlashEngine& engine)
{
    // Null when the engine has no wear or its observer is of another type; callers then skip the
    // ledger and the refreshes.
    return dynamic_cast<FlashWear*>(engine.Wear());
}

} // namespace

// Both are held by reference and must outlive this object.
LabelTransfer::LabelTransfer(LabelFlashImage& image, FlashContents& contents) : image_(image), contents_(contents) {}

// Reads into local buffers, so a failure in the second region cannot leave the image with new
// names beside old colours.
bool LabelTransfer::ReadRecords(DataFlashEngine& engine, FlowObserver& observer)
{
    const RegionId regions[] = {LabelFlashImage::Names, LabelFlashImage::Colours};
    std::vector<uint8_t> read[2];
    const int total = image_.RegionOf(regions[0]).Pages() + image_.RegionOf(regions[1]).Pages();
    int done = 0;
    observer.Progress(FlowPhase::ReadRecords, 0, total);
    for (size_t r = 0; r < 2; ++r) {
        const auto region = image_.RegionOf(regions[r]);
        read[r].assign(size_t(region.Size), 0);
        for (int32_t k = 0; k < region.Pages(); ++k) {
            uint8_t* page = read[r].data() + size_t(k) * LabelPage::Size;
            // What the flash is known to hold (after a verified write) is what it must read as.
            const uint8_t* known = contents_.Known(region.Id, k) ? contents_.Page(region.Id, k) : nullptr;
            int reads = 0;
            if (!ReadPageSure(engine, int32_t(region.Start) + k * LabelPage::Size, page, known, reads)) {
                // The failed page is no longer known, while pages read before it stay known
                // although the image's buffers are not replaced.
                contents_.Forget(region.Id, k);
                return false;
            }
            contents_.Set(region.Id, k, page);
            observer.Progress(FlowPhase::ReadRecords, ++done, total);
        }
    }
    // Reached only when both regions were read in full. A later failed read leaves the flag set,
    // since the buffers from the earlier read still stand.
    image_.NameBuffer = std::move(read[0]);
    image_.ColourBuffer = std::move(read[1]);
    holdsRecords_ = true;
    return true;
}

// Counts the unknown pages first, so progress covers only the reads to be made: with 3 of 10 pages
// unknown it runs from 0 to 3. False means a failed read or a stop, and the caller must ask
// StopWriting to tell them apart. Pages learnt before either stay known, so a later call resumes
// there.
bool LabelTransfer::LearnRegion(DataFlashEngine& engine, RegionId id, FlowObserver& observer, FlowPhase phase)
{
    const auto region = image_.RegionOf(id);
    int total = 0;
    for (int32_t k = 0; k < region.Pages(); ++k)
        total += contents_.Known(id, k) ? 0 : 1;
    int done = 0;
    observer.Progress(phase, 0, total);
    uint8_t page[LabelPage::Size];
    for (int32_t k = 0; k < region.Pages(); ++k) {
        if (contents_.Known(id, k))
            continue;
        if (StopWriting())
            return false;
        if (!engine.ReadPage(FlashChannel, int32_t(region.Start) + k * LabelPage::Size, page))
            return false;
        contents_.Set(id, k, page);
        observer.Progress(phase, ++done, total);
    }
    return true;
}

// With no write under way interrupt_ is null, so this reads on until done or until a read fails.
bool LabelTransfer::LearnBitmaps(DataFlashEngine& engine, FlowObserver& observer)
{
    return LearnRegion(engine, LabelFlashImage::Bitmaps, observer, FlowPhase::ReadBitmaps);
}

// A region's start is a byte address, divided here into pages: a region starting at 4 page sizes
// puts its page 3 at chip page 7. The page may equal the region's page count, which gives the end
// bound LabelPageAt needs.
int32_t LabelTransfer::ChipPage(RegionId region, int32_t page) const
{
    return int32_t(image_.RegionOf(region).Start / LabelPage::Size) + page;
}

// Unknown pages are left out rather than given a made-up value, so the wear hears only of pages
// whose contents were established.
std::map<int32_t, uint64_t> LabelTransfer::Fingerprints() const
{
    std::map<int32_t, uint64_t> fingerprints;
    for (const auto& region : image_.Regions())
        for (int32_t k = 0; k < region.Pages(); ++k)
            if (contents_.Known(region.Id, k))
                fingerprints[ChipPage(region.Id, k)] = PageFingerprint(contents_.Page(region.Id, k), LabelPage::Size);
    return fingerprints;
}

// Without a writer nothing was touched and the report is only marked. With one, the result of the
// read-back is not used here: the write counts as interrupted whatever it finds.
WriteReport& LabelTransfer::Stopped(WriteReport& report, FlashWriter* writer, FlowObserver* observer)
{
    if (writer && observer) {
        report.pagesChanged = int(writer->Touched().size());
        writer->VerifyAndMend(*observer); // reads back what it touched, mends nothing
    }
    report.ok = false;
    report.interrupted = true;
    report.message.clear();
    return report;
}

WriteReport LabelTransfer::Write(DataFlashEngine& engine, WriteMode mode, FlowObserver& observer,
                                 const WriteInterrupt* interrupt)
{
    // Sets interrupt_ for the length of this call and clears it on every way out, so no later call
    // asks an interrupt that may be gone.
    struct During {
        const WriteInterrupt*& held;
        During(const WriteInterrupt*& h, const WriteInterrupt* given) : held(h) { held = given; }
        ~During() { held = nullptr; }
    } during(interrupt_, interrupt);
    FlashWear* wear = KeptWear(engine);
    if (!wear)
        return WriteUnkept(engine, mode, observer);
    // The regions are tracked before the ledger is loaded. It is saved whether the write
    // succeeded, failed or was stopped, with fingerprints taken afterwards so that they describe
    // the pages as now known.
    for (const auto& region : image_.Regions())
        wear->Track(ChipPage(region.Id, 0), region.Pages());
    wear->LoadLedger();
    WriteReport report = WriteUnkept(engine, mode, observer);
    wear->SaveLedger(Fingerprints());
    report.erases = wear->TakeErases();
    // What the ledger says of itself first, then what the write found.
    std::vector<std::string> notes = wear->TakeNotes();
    notes.insert(notes.end(), report.notes.begin(), report.notes.end());
    report.notes = std::move(notes);
    report.warnings = wear->TakeWarnings();
    return report;
}

WriteReport LabelTransfer::WriteUnkept(DataFlashEngine& engine, WriteMode mode, FlowObserver& observer)
{
    if (mode == WriteMode::Full)
        return WriteFull(engine, observer);
    // What the flash holds must be known page by page; when it cannot be
    // learnt, every page is written.
    for (RegionId id : ProgramOrder) {
        const bool learnt = LearnRegion(
            engine, id, observer, id == LabelFlashImage::Bitmaps ? FlowPhase::ReadBitmaps : FlowPhase::ReadRecords);
        // Asked before looking at the result: a stop also makes LearnRegion return false, and
        // would otherwise be taken for an unreadable region and start a full write.
        if (StopWriting()) {
            WriteReport report;
            report.mode = WriteMode::Changed;
            return Stopped(report);
        }
        if (!learnt) {
            WriteReport report = WriteFull(engine, observer);
            // The report keeps the mode asked for; the flag beside it tells that every page was
            // written.
            report.mode = WriteMode::Changed;
            report.fellBackToFull = true;
            return report;
        }
    }
    return WriteChanged(engine, observer);
}

std::optional<RegionPage> LabelTransfer::LabelPageAt(int32_t chipPage) const
{
    // The end is exclusive: for a region of 4 pages from chip page 8, chip page 10 is its page 2
    // and chip page 12 lies outside.
    for (const auto& region : image_.Regions())
        if (chipPage >= ChipPage(region.Id, 0) && chipPage < ChipPage(region.Id, region.Pages()))
            return RegionPage{region.Id, chipPage - ChipPage(region.Id, 0)};
    return std::nullopt;
}

bool LabelTransfer::Refresh(DataFlashEngine& engine, const Plan& plan, WriteReport& report)
{
    FlashWear* wear = KeptWear(engine);
    if (!wear)
        return true;
    // The ledger is checked against the contents before any refresh alters a page.
    wear->CheckContents(Fingerprints());
    // A page the write then erases and programs is verified with the write;
    // every other page refreshed is read back and compared with what it held
    // before: a label page known with the contents, any other page with a
    // read of it just before its rewrite.
    const std::set<int32_t> programmed(plan.programmed.begin(), plan.programmed.end());
    // In a full write every label page is in the programmed list, so only pages outside the
    // regions are compared below.
    for (int32_t page : wear->PlanRefreshes(plan.erased, plan.programmed)) {
        if (StopWriting()) {
            Stopped(report);
            return false;
        }
        // Counted before the attempt, so a refresh that fails is in the count too.
        ++report.refreshes;
        const int32_t address = page * LabelPage::Size;
        const std::optional<RegionPage> label = LabelPageAt(page);
        const bool checked = !programmed.count(page);
        const bool known = label && contents_.Known(label->region, label->page);
        const std::string named = label ? DescribePage(image_, *label)
                                        : "chip page " + std::to_string(page) + " (sector " +
                                              ChipSectors::Name(wear->Ledger().Sectors().OfPage(page)) +
                                              ", outside the label regions)";
        uint8_t before[LabelPage::Size];
        // Only a page with no known contents needs this read. It comes before the rewrite because
        // afterwards there would be nothing to compare with.
        if (checked && !known && !ReadPageSure(engine, address, before, nullptr, report.pageReads)) {
            report.notes.push_back(named + " could not be read before its refresh; nothing of the labels was written");
            report.ok = false;
            report.message = ReadPageErrorMessage;
            return false;
        }
        if (!engine.RewritePage(FlashChannel, address)) {
            // The chip may have left the page half done: a label page is unknown now.
            if (label)
                contents_.Forget(label->region, label->page);
            report.notes.push_back("the refresh of chip page " + std::to_string(page) +
                                   " did not finish; nothing of the labels was written");
            report.ok = false;
            report.message = WritePageErrorMessage;
            return false;
        }
        if (!checked)
            continue;
        // The same bytes guide the read and decide the comparison.
        const uint8_t* held = known ? contents_.Page(label->region, label->page) : before;
        uint8_t after[LabelPage::Size];
        if (ReadPageSure(engine, address, after, held, report.pageReads) &&
            std::memcmp(after, held, LabelPage::Size) == 0) {
            if (label)
                contents_.Set(label->region, label->page, after);
            continue;
        }
        if (label) {
            // No longer taken as holding its label: the write programs it as any page that differs.
            contents_.Forget(label->region, label->page);
            report.notes.push_back("the refresh of chip page " + std::to_string(page) + " left " + named +
                                   " otherwise than it was; the write programs it again");
            // Not a failure: WriteChanged plans again after the refreshes and so picks this page
            // up.
            continue;
        }
        // Panelmark never erases or programs a page it does not own.
        report.badPages.push_back(named);
        report.notes.push_back("the refresh of " + named +
                               " left it otherwise than it was, and only its owner can mend it; nothing of the "
                               "labels was written");
        report.ok = false;
        report.message = VerifyErrorMessage;
        return false;
    }
    return true;
}

LabelTransfer::Plan LabelTransfer::PlanFull() const
{
    Plan plan;
    // Erases cover whole blocks, programs only the region's pages: a region of 10 pages in 2
    // blocks of 8 gives 16 erases and 10 programs.
    for (const auto& region : image_.Regions())
        for (int32_t k = 0; k < region.Blocks() * FlashWriter::PagesPerBlock; ++k)
            plan.erased.push_back(ChipPage(region.Id, k));
    for (const auto& region : image_.Regions())
        for (int32_t k = 0; k < region.Pages(); ++k)
            plan.programmed.push_back(ChipPage(region.Id, k));
    return plan;
}

LabelTransfer::Plan LabelTransfer::PlanChanged() const
{
    Plan plan;
    for (RegionId id : ProgramOrder) {
        std::map<int32_t, std::vector<int32_t>> blocks;
        for (int32_t k = 0; k < image_.RegionOf(id).Pages(); ++k) {
            if (!contents_.Holds(id, k, image_.PageOf(id, k))) {
                // Integer division groups the pages: with 8 to a block, page 19 falls in block 2,
                // whose first page is 16.
                blocks[k / FlashWriter::PagesPerBlock].push_back(k);
                ++plan.pagesChanged;
            }
        }
        for (const auto& [block, pages] : blocks) {
            const int32_t first = block * FlashWriter::PagesPerBlock;
            // WriteChanged makes the same choice when it writes. The two must agree, or the erases
            // given to the wear and to PlannedErases would not be those made.
            const bool byPage = pageEraseTrusted_ && PageErasesCheaper(int(pages.size()));
            for (int32_t k = first; k < first + FlashWriter::PagesPerBlock; ++k) {
                // By page, just the differing pages are listed; by block, all of them: 3 changed
                // pages in a block of 8 count as 3 erases or as 8.
                if (!byPage || std::find(pages.begin(), pages.end(), k) != pages.end()) {
                    plan.erased.push_back(ChipPage(id, k));
                    plan.programmed.push_back(ChipPage(id, k));
                }
            }
        }
        plan.blocks.emplace_back(id, std::move(blocks));
    }
    return plan;
}

std::optional<std::vector<int32_t>> LabelTransfer::PlannedErases(WriteMode mode) const
{
    if (mode == WriteMode::Full)
        return PlanFull().erased;
    // A changed write would first read the unknown pages, and until then its erases cannot be
    // foretold. Refreshes the wear may add are not in either list.
    for (const auto& region : image_.Regions())
        for (int32_t k = 0; k < region.Pages(); ++k)
            if (!contents_.Known(region.Id, k))
                return std::nullopt;
    return PlanChanged().erased;
}

WriteReport LabelTransfer::WriteFull(DataFlashEngine& engine, FlowObserver& observer)
{
    WriteReport report;
    report.mode = WriteMode::Full;
    // Refresh has already filled in the report, whether it failed or was stopped.
    if (!Refresh(engine, PlanFull(), report))
        return report;
    if (StopWriting())
        return Stopped(report);
    FlashWriter writer(engine, image_, contents_, report, interrupt_);
    // The steps run in a lambda that returns the report by reference, so success, failure and a
    // stop all go on to NoteInDoubt below.
    [&]() -> WriteReport& {
        // The erases are most of a full write's time: counted from the first.
        int toErase = 0, erased = 0;
        for (RegionId id : EraseOrder)
            toErase += image_.RegionOf(id).Blocks() * FlashWriter::PagesPerBlock;
        observer.Progress(FlowPhase::Erase, 0, toErase);
        for (RegionId id : EraseOrder) {
            const auto region = image_.RegionOf(id);
            for (int32_t b = 0; b < region.Blocks(); ++b) {
                if (StopWriting())
                    return Stopped(report, &writer, &observer);
                if (!writer.EraseBlock(id, b))
                    return Failed(report, writer.Failed());
                observer.Progress(FlowPhase::Erase, erased += FlashWriter::PagesPerBlock, toErase);
            }
        }
        // Progress in this phase counts bitmap pages only; names and colours follow without being
        // counted.
        const int32_t bitmapPages = image_.RegionOf(LabelFlashImage::Bitmaps).Pages();
        observer.Progress(FlowPhase::Program, 0, bitmapPages);
        for (RegionId id : ProgramOrder) {
            const auto region = image_.RegionOf(id);
            for (int32_t k = 0; k < region.Pages(); ++k) {
                if (StopWriting())
                    return Stopped(report, &writer, &observer);
                if (!writer.ProgramPage(id, k))
                    return Failed(report, writer.Failed());
                if (id == LabelFlashImage::Bitmaps)
                    observer.Progress(FlowPhase::Program, k + 1, bitmapPages);
            }
        }
        report.pagesChanged = int(writer.Touched().size());
        if (!writer.VerifyAndMend(observer))
            return Failed(report, writer.Failed());
        report.ok = true;
        return report;
    }();
    writer.NoteInDoubt();
    return report;
}

WriteReport LabelTransfer::WriteChanged(DataFlashEngine& engine, FlowObserver& observer)
{
    WriteReport report;
    report.mode = WriteMode::Changed;
    // The pages that differ, by region and block, in the order a write programs.
    Plan plan = PlanChanged();
    report.pagesChanged = plan.pagesChanged;
    // With nothing to change the write ends here, before any refresh and without reading the flash
    // again.
    if (report.pagesChanged == 0) {
        report.ok = true;
        return report;
    }
    if (!Refresh(engine, plan, report))
        return report;
    // A label page that its refresh left otherwise is one more page that differs.
    plan = PlanChanged();
    report.pagesChanged = plan.pagesChanged;
    if (StopWriting())
        return Stopped(report);
    FlashWriter writer(engine, image_, contents_, report, interrupt_);
    [&]() -> WriteReport& {
        int done = 0;
        observer.Progress(FlowPhase::Program, 0, report.pagesChanged);
        for (const auto& [id, blocks] : plan.blocks) {
            for (const auto& [block, pages] : blocks) {
                const int32_t first = block * FlashWriter::PagesPerBlock;
                if (StopWriting())
                    return Stopped(report, &writer, &observer);
                // The trust flag changes only after verification, so this matches the plan made
                // above.
                if (pageEraseTrusted_ && PageErasesCheaper(int(pages.size()))) {
                    // The block's pages outside the plan hold their target.
                    for (int32_t k = first; k < first + FlashWriter::PagesPerBlock; ++k)
                        if (std::find(pages.begin(), pages.end(), k) == pages.end())
                            writer.AssumeHolding(id, k);
                    for (int32_t page : pages) {
                        // Page rewrites can stop between pages; a block rewrite is a single call
                        // here, with the stop asked before it.
                        if (StopWriting())
                            return Stopped(report, &writer, &observer);
                        if (!writer.RewritePage(id, page))
                            return Failed(report, writer.Failed());
                    }
                } else if (!writer.RewriteBlock(id, block)) {
                    return Failed(report, writer.Failed());
                }
                done += int(pages.size());
                observer.Progress(FlowPhase::Program, done, report.pagesChanged);
            }
        }
        const bool verified = writer.VerifyAndMend(observer);
        // Taken over before the result is tested, so a write that fails also turns page erases
        // off. Nothing here turns them on again, so later writes by this object rewrite whole
        // blocks.
        if (writer.PageEraseDistrusted())
            pageEraseTrusted_ = false;
        if (!verified)
            return Failed(report, writer.Failed());
        report.ok = true;
        return report;
    }();
    writer.NoteInDoubt();
    return report;
}
