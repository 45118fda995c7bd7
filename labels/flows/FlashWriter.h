#pragma once
#include "labels/flows/FlowObserver.h"
#include "labels/flows/WriteInterrupt.h"
#include "labels/image/FlashContents.h"
#include "labels/image/FlashImage.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class DataFlashEngine;

// Reads a page at `address` into `out`. Bytes other than `expected` (the
// page meant to be there, or what the flash was known to hold) are read
// again until two reads agree, three reads at most: a reply that answered
// another request must not pass for what the flash holds. Without `expected`
// one read counts. `reads` counts the page reads made.
bool ReadPageSure(DataFlashEngine& engine, int32_t address, uint8_t* out, const uint8_t* expected, int& reads);

// A page of one of the three regions.
struct RegionPage {
    LabelFlashImage::RegionId region;
    int32_t page;
    bool operator==(const RegionPage&) const = default;
};
// The page in the operator's words: "bitmap page 9 (slot 9, In 10)", "name page 2".
std::string DescribePage(LabelFlashImage& image, const RegionPage& page);

// The erase, program and verify steps of a write, on the pages the image
// holds (the target), with the retries that are safe: an erase or a program
// that failed is redone from its block erase (a page cannot be programmed
// twice without an erase), at most 3 times per block; a block with a page
// that does not verify is rewritten, at most twice. Everything it erases or
// programs becomes unknown in the contents until a read tells what it holds.
// Asked to stop (a WriteInterrupt), it finishes the block it redoes, mends
// nothing and, at the second request, reads no more pages.
class FlashWriter
{
  public:
    using RegionId = LabelFlashImage::RegionId;
    static constexpr int MaxRedos = 3;
    static constexpr int MaxRewrites = 2;
    static constexpr int PagesPerBlock = EraseBlockSize / LabelPage::Size;

    enum class Failure { None, Erase, Program, Verify, Interrupted };

    FlashWriter(DataFlashEngine& engine, LabelFlashImage& image, FlashContents& contents, WriteReport& report,
                const WriteInterrupt* interrupt = nullptr);
    // The pages it touched that no read confirmed, into the report
    // (pagesInDoubt): once, when the write has ended, whichever way.
    void NoteInDoubt();

    // `block` counts from the region's first block.
    bool EraseBlock(RegionId region, int32_t block);
    // Programs a page of an erased block; a failure is redone from the block
    // erase, with the block's pages that must already hold their target.
    bool ProgramPage(RegionId region, int32_t page);
    // Block erase, then every page of the block.
    bool RewriteBlock(RegionId region, int32_t block);
    // The page erase, then the page. The block's other pages keep what they
    // hold; the caller says which of them already hold their target.
    bool RewritePage(RegionId region, int32_t page);
    void AssumeHolding(RegionId region, int32_t page);

    // Reads back every page this writer erased or programmed, bitmaps first,
    // and compares it with the target; a block with a page that differs (or
    // cannot be read) is rewritten and read again. Progress goes to the
    // observer as the Verify phase. Asked to stop, it reads every page (the
    // second request: until then) and mends none: false (Interrupted) when a
    // page differs or was not read.
    bool VerifyAndMend(FlowObserver& observer);
    // Whether it has been asked to stop writing, or also reading.
    bool StopWriting() const { return interrupt_ && interrupt_->StopWriting(); }
    bool StopReading() const { return interrupt_ && interrupt_->StopReading(); }
    // The pages erased or programmed so far, bitmaps first.
    std::vector<RegionPage> Touched() const;

    Failure Failed() const { return failure_; }
    // A page written through a page erase did not verify: the device does
    // not take the page erase as it should.
    bool PageEraseDistrusted() const { return pageEraseDistrusted_; }

  private:
    int32_t Address(RegionId region, int32_t page);
    bool EraseOnce(RegionId region, int32_t block);
    bool ProgramOnce(RegionId region, int32_t page);
    // The block erased again and the pages it held programmed again (then
    // `page`, when given), until a pass succeeds or its redos run out.
    bool Redo(RegionId region, int32_t block, std::optional<int32_t> page, Failure failure);
    // Reads the pages, records what they hold and returns those that differ.
    std::vector<RegionPage> Compare(const std::vector<RegionPage>& pages, FlowObserver& observer, int& done, int total);
    bool Fail(Failure failure);

    DataFlashEngine& engine_;
    LabelFlashImage& image_;
    FlashContents& contents_;
    WriteReport& report_;
    const WriteInterrupt* interrupt_;
    Failure failure_ = Failure::None;
    bool pageEraseDistrusted_ = false;
    // Per region and block: the pages that hold their target, one bit each,
    // and how often the block was redone.
    std::array<std::vector<uint8_t>, 3> holding_;
    std::array<std::vector<int>, 3> redos_;
    std::array<std::vector<uint8_t>, 3> pageErased_;
    std::array<std::vector<bool>, 3> touched_;
};
