#pragma once
#include "flash/WearLedger.h"
#include "platform/AtomicFile.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The flash chip's own limits, kept for one device: its wear ledger in the
// state directory (read before each write, saved atomically after it) and
// the refreshes that rewrite every page of the sectors Panelmark writes in,
// its own pages and those it does not own, before the sector's disturb limit,
// a few per write. The engine counts every operation here (DataFlashEngine::SetWear);
// the flows plan the refreshes of a write and save the ledger after it.
//
// A ledger that is missing, cannot be read, belongs to another device or
// chip, or does not match what the flash holds is never trusted: every page's
// history is then unknown, taken as the worst case, and the unknown pages are
// refreshed first, MaxRefreshesPerWrite a write. Nothing here shows anything:
// notes and warnings wait for the front end (TakeNotes, TakeWarnings).

struct WearSettings {
    bool keep = true;         // false: nothing is counted or refreshed (an engine on its own)
    int32_t disturbLimit = 0; // 0: the chip's; a larger one is taken as the chip's (tests set smaller ones)
    bool refresh = true;      // false, for tests only: operations are counted, pages never refreshed
};

// The least disturb limit a program takes: below it the refreshes of a
// sector of 256 pages would outnumber the writes.
inline constexpr int32_t MinDisturbLimit = 1000;
// Refreshes of one write, unless a page would otherwise reach the limit.
inline constexpr int MaxRefreshesPerWrite = 4;
// Endurance shares at which the busiest page is warned of.
inline constexpr int EnduranceWarnings[] = {50, 80};
// How long the ledger counts before the busiest page's life is projected
// from its rate. The rate is that of the last day (WearLedger::HistoryHours);
// a younger ledger holds part of a day only, most often the hour of setting
// up a show, which projected around the clock gave a few months where the
// day's pattern (rehearsal, show, a quiet night) gives years. Until then the
// counts are shown as they are: the operations per sector, the busiest page,
// its erases and their rate, and when the projection comes.
inline constexpr int LifeProjectionHours = 24;

struct SectorWearFigures {
    std::string name;      // "0b"
    int32_t firstPage = 0; // and its size in pages
    int32_t pages = 0;
    uint64_t operations = 0;  // counted since the ledger began
    uint32_t oldestPage = 0;  // the most operations any known page has had since it was rewritten
    int32_t unknownPages = 0; // whose history is unknown, refreshed first
};

struct WearFigures {
    bool ledger = false; // a trusted ledger was read; without one all history is unknown
    int32_t disturbLimit = 0;
    int32_t endurance = 0;
    uint64_t refreshes = 0;   // auto page rewrites since the ledger began
    int32_t busiestPage = -1; // the page with the most erase cycles; -1: none erased
    std::string busiestSector;
    uint64_t busiestErases = 0;
    uint64_t recentErases = 0; // of the busiest page, in the last 24 hours
    double recentHours = 0;    // the hours those cover: 24, fewer for a young ledger
    double erasesPerHour = 0;  // recentErases over recentHours
    double countedHours = 0;   // since the ledger began
    // At that rate until its endurance; none until the ledger has counted
    // LifeProjectionHours, or without recent erases.
    std::optional<double> lifeYears;
    int warningPercent = 0; // the highest of EnduranceWarnings reached, or 0
    std::vector<SectorWearFigures> sectors;

    // Whether the ledger has counted long enough for a projection.
    bool Projects() const { return countedHours >= LifeProjectionHours; }
    // "busiest page 32 (sector 0b): 1234 of 100000 erase cycles, 60 in the last 24 hours (2.5 an hour): 4.5
    // years left at that rate"; for a young ledger "..., 60 in the last 3 hours (20 an hour); the ledger has
    // counted 3.2 of the 24 hours its life is projected from"
    std::string Summary() const;
    // The endurance warning, or empty.
    std::string Warning() const;
};

class FlashWear : public WearObserver
{
  public:
    using Clock = std::function<int64_t()>; // seconds since the epoch

    // The device at `address` (as the program was given it) and `port`: its
    // ledger is the address's, with the port when it is not the usual one
    // (two simulators on one address are two devices).
    FlashWear(const std::string& address, int port, const ChipInfo& chip, WearSettings settings);

    // The wall clock by default; tests set their own.
    void SetClock(Clock clock) { clock_ = std::move(clock); }
    const ChipInfo& Chip() const { return chip_; }
    // "127.0.0.2", or "127.0.0.2:31600" on another port than the usual one.
    const std::string& Device() const { return device_; }
    int32_t DisturbLimit() const { return limit_; }
    bool Refreshing() const { return settings_.refresh; }

    // The ledger's file: in the state directory in use, one per device and chip.
    std::string Path() const;

    // The ledger read from its file (before a write, and for the figures);
    // false, with a note saying why and what follows, when there was none to
    // trust. After a save that failed, the ledger in memory is kept.
    bool LoadLedger();
    bool Trusted() const { return trusted_; }
    // Pages in sectors Panelmark writes in: their sectors are refreshed.
    void Track(int32_t firstPage, int32_t pages);
    // What the flash holds now, by page (the pages known): a page that
    // differs from what the ledger says was last written there makes every
    // page's history unknown, with a note.
    void CheckContents(const std::map<int32_t, uint64_t>& holding);

    // The pages to rewrite before a write that erases and programs these
    // pages (a page once for each operation), most urgent first: unknown
    // pages, then the pages whose counts would otherwise leave too few
    // writes for the rest of their sector, at most MaxRefreshesPerWrite,
    // more only for a page that would reach the limit.
    std::vector<int32_t> PlanRefreshes(const std::vector<int32_t>& erased,
                                       const std::vector<int32_t>& programmed) const;
    // The pages to rewrite before an operation on `count` pages from
    // `firstPage` that would take them too near the limit.
    std::vector<int32_t> DueBefore(int32_t firstPage, int32_t count) const override;
    void Count(WearOperation operation, int32_t firstPage, int32_t pages, bool finished) override;

    // The ledger saved with what the label pages hold now; false, with a
    // warning, when it cannot be.
    bool SaveLedger(const std::map<int32_t, uint64_t>& fingerprints);

    std::vector<std::string> TakeNotes() { return std::exchange(notes_, {}); }
    std::vector<std::string> TakeWarnings() { return std::exchange(warnings_, {}); }
    // Erase cycles by page since the last call.
    std::map<int32_t, uint32_t> TakeErases() { return std::exchange(erases_, {}); }

    WearFigures Figures() const;
    const WearLedger& Ledger() const { return ledger_; }

  private:
    void Distrust(const std::string& reason);
    int64_t Now() const { return clock_(); }

    std::string device_;
    const ChipInfo& chip_;
    WearSettings settings_;
    int32_t limit_;
    Clock clock_;
    WearLedger ledger_;
    bool trusted_ = false;
    bool unsaved_ = false; // the last save failed: memory holds more than the file
    // The file as this wear last read or saved it: while it is the same,
    // memory holds what it holds and it is not read again.
    std::optional<FileStamp> stamp_;
    std::vector<std::pair<int32_t, int32_t>> tracked_;
    std::vector<std::string> notes_;
    std::vector<std::string> warnings_;
    std::map<int32_t, uint32_t> erases_;
};
