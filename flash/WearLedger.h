#pragma once
#include "flash/ChipTable.h"
#include "flash/WearObserver.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// What the flash chip's pages have suffered, as Panelmark's programs count
// it: for each sector the cumulative page erase and program operations, for
// each page the operations of its sector since the page was last rewritten
// and its erase cycles. No files and no clock: the caller gives the time.
//
// How operations count (the simulator counts the same way):
// - a page erase, a page program and an auto page rewrite are one operation
//   each in the page's sector; a block erase is one for each of its 8 pages;
// - every operation adds one to the count of every page of its sector; a
//   page program or an auto page rewrite that finished then sets its own
//   page's count to 0: the page has been rewritten;
// - a page erase, each page of a block erase and an auto page rewrite (which
//   erases the page inside the chip) are one erase cycle of the page.
// An operation is counted once its command was sent, whether or not the
// device acknowledged it; only a program or rewrite that the chip reported
// finished counts as a rewrite. (WearOperation: flash/WearObserver.h.)

// The sectors of a chip, from its row of the chip table: index 0 is sector
// 0a, 1 is 0b, then 2 is sector 1, and so on.
class ChipSectors
{
  public:
    explicit ChipSectors(const ChipInfo& chip);

    int Count() const { return count_; }
    int32_t Pages() const { return pages_; } // of the whole chip
    int OfPage(int32_t page) const;
    int32_t First(int sector) const;
    int32_t Size(int sector) const;
    // "0a", "0b", "1", ...; the index of a name, or -1.
    static std::string Name(int sector);
    int Find(const std::string& name) const;

  private:
    int32_t zeroA_, zeroB_, size_;
    int32_t pages_;
    int count_;
};

struct PageWear {
    uint32_t sinceRewrite = 0; // operations of its sector since it was last rewritten (or became unknown)
    uint32_t erases = 0;       // erase cycles counted
    bool known = false;        // false: what came before is unknown, so the page is taken to be at the worst case
};

// A fingerprint of a page's bytes, to tell whether the flash still holds
// what a ledger says was last written there.
uint64_t PageFingerprint(const uint8_t* bytes, size_t size);

class WearLedger
{
  public:
    // Nothing counted, every page unknown, begun at `now` (seconds since the epoch).
    WearLedger(const ChipInfo& chip, int64_t now);

    const ChipInfo& Chip() const { return *chip_; }
    const ChipSectors& Sectors() const { return sectors_; }

    void Count(WearOperation operation, int32_t firstPage, int32_t pages, bool finished, int64_t now);

    const PageWear& Page(int32_t page) const { return pages_[size_t(page)]; }
    uint64_t SectorOperations(int sector) const { return sectorOperations_[size_t(sector)]; }
    // The sectors Panelmark writes in: those given to Track and those counted in.
    const std::set<int>& Tracked() const { return tracked_; }
    void Track(int32_t firstPage, int32_t pages);

    // Every page's history unknown again; the counts of erases stay (Panelmark's own are the least there were).
    void ForgetHistory();
    int32_t UnknownPages() const; // in the tracked sectors

    // Erases of `page` within the `hours` before `now` (the hours the ledger
    // has existed, when fewer).
    uint64_t RecentErases(int32_t page, int64_t now, double& hours) const;

    int64_t Began() const { return began_; }
    uint64_t Refreshes() const { return refreshes_; }

    // What the label pages held after the write that saved the ledger, by page.
    std::map<int32_t, uint64_t> fingerprints;

    // The file's text, for `device` (an address).
    std::string Format(const std::string& device) const;
    // The ledger a text holds; false with the reason when it is not one, or
    // is one of another device or chip.
    static bool Parse(const std::string& text, const ChipInfo& chip, const std::string& device, WearLedger& ledger,
                      std::string& why);

    // The hours of erase history a ledger keeps.
    static constexpr int HistoryHours = 24;

  private:
    void NoteErase(int32_t page, int64_t now);
    void Prune(int64_t now);

    const ChipInfo* chip_;
    ChipSectors sectors_;
    std::vector<PageWear> pages_;
    std::vector<uint64_t> sectorOperations_;
    std::set<int> tracked_;
    int64_t began_;
    uint64_t refreshes_ = 0;
    // Erases by hour (seconds since the epoch / 3600), then by page.
    std::map<int64_t, std::map<int32_t, uint32_t>> erasesByHour_;
};
