/*
 * Keeps a per-page count of what a flash chip has been through: the operations in a page's sector
 * since it was last rewritten, and its erase cycles. LoadLedger brings the counts from a state
 * file and CheckContents holds them against what the flash contains; whatever fails either goes
 * through Distrust, which turns the history into the worst case. PlanRefreshes and DueBefore read
 * the counts to say which pages need rewriting, Count adds each operation done, and SaveLedger
 * writes the result back. The flags trusted_ and unsaved_ and the file's stamp decide whether
 * memory or the file is believed. Figures and its texts turn the same counts into a report.
 */
#include "flash/FlashWear.h"

#include "platform/AtomicFile.h"
#include "platform/DeviceAddress.h"
#include "platform/Profile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>

namespace
{
constexpr double HoursPerYear = 24 * 365.25;

// A write plans its refreshes to keep every page under this count: the rest
// up to the limit is room for what a write may do beyond its plan (an erase
// or a program done again).
int32_t RefreshTarget(int32_t limit)
{
    // Integer division: a limit of 10000 gives 10000 - 500 = 9500.
    return limit - limit / 20;
}

// The operations of a sector within which the refreshes come round to every
// one of its pages.
double RefreshCycle(int32_t limit)
{
    // Shorter than the target on purpose, so that a page whose turn comes a little late is still
    // under it: a limit of 10000 gives a target of 9500 and a cycle of 7125 operations.
    return RefreshTarget(limit) * 0.75;
}

// A page this near the limit is rewritten before any further operation in
// its sector, planned or not.
int32_t SafetyLine(int32_t limit)
{
    // The margin is one percent but at least 16 operations: a limit of 10000 gives 9900, and a
    // limit of 1000 gives 984 rather than 990. With large limits this lies above RefreshTarget, so
    // planned refreshes normally come first.
    return limit - std::max(16, limit / 100);
}

int64_t WallClock()
{
    // Whole seconds, the unit Figures divides by 3600 to get hours.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Characters that may stand in a file name as they are.
std::string FileNamePart(const std::string& text)
{
    // The mapping is not reversible: "a b" and "a_b" give the same part. The cast to unsigned char
    // is needed because isalnum is undefined for negative values.
    std::string out;
    for (char c : text)
        out += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ? c : '_';
    return out.empty() ? "_" : out;
}

std::string PageName(const ChipSectors& sectors, int32_t page)
{
    return "page " + std::to_string(page) + " (sector " + ChipSectors::Name(sectors.OfPage(page)) + ")";
}
} // namespace

// The default port is left out of the device's name, which goes into the ledger's file name and
// its contents, so changing how it is built orphans existing ledgers. A disturb limit in the
// settings can only lower the chip's own; zero or less means the chip's.
FlashWear::FlashWear(const std::string& address, int port, const ChipInfo& chip, WearSettings settings)
    : device_(port == DefaultDevicePort ? address : address + ":" + std::to_string(port)), chip_(chip),
      settings_(settings),
      limit_(settings.disturbLimit > 0 ? std::min(settings.disturbLimit, chip.disturbLimit) : chip.disturbLimit),
      clock_(WallClock), ledger_(chip, WallClock())
{
}

std::string FlashWear::Path() const
{
    char id[8];
    std::snprintf(id, sizeof id, "%04X", chip_.id);
    return StatePath("wear-" + FileNamePart(device_) + "-" + id + ".ledger");
}

bool FlashWear::LoadLedger()
{
    // After a failed save the file is behind memory, and reading it would drop the operations
    // counted since.
    if (unsaved_)
        return trusted_;
    const std::string path = Path();
    FileStamp stamp;
    // The stamp is taken before the file is read. If the file is replaced in between, the older
    // stamp is kept, no longer matches, and the next load reads again; taken afterwards, it would
    // vouch for contents never read.
    const bool stamped = StampOf(path, stamp);
    if (trusted_ && stamped && stamp_ == stamp)
        return true; // the file this wear last read or saved: memory holds it
    stamp_.reset();
    WearLedger read(chip_, Now());
    std::string text, why, reason;
    if (!ReadWholeFile(path, text, why)) {
        // errno must still be the one ReadWholeFile left, so no other call may come between. A
        // missing ledger gets its own wording, but is distrusted like an unreadable one.
        reason = errno == ENOENT
                     ? "no wear ledger for " + device_ + " (chip " + ChipIdText(chip_.id) + ") in " + StateDirectory()
                     : "the wear ledger " + path + " cannot be read (" + why + ")";
    } else if (!WearLedger::Parse(text, chip_, device_, read, why)) {
        reason = "the wear ledger " + path + " is not to be trusted (" + why + ")";
        // A parse that fails midway may have filled part of the ledger, so it starts again from an
        // empty one.
        read = WearLedger(chip_, Now());
    }
    ledger_ = std::move(read);
    // The ledger just replaced took its tracked ranges with it; tracked_ outlives it and puts them
    // back, before Distrust counts the unknown pages.
    for (const auto& [first, pages] : tracked_)
        ledger_.Track(first, pages);
    trusted_ = reason.empty();
    if (trusted_ && stamped)
        stamp_ = stamp;
    if (!trusted_)
        Distrust(reason);
    return trusted_;
}

void FlashWear::Track(int32_t firstPage, int32_t pages)
{
    // Remembered here as well as in the ledger, since LoadLedger replaces the ledger. A range
    // given twice is kept once.
    if (std::find(tracked_.begin(), tracked_.end(), std::make_pair(firstPage, pages)) == tracked_.end())
        tracked_.emplace_back(firstPage, pages);
    ledger_.Track(firstPage, pages);
}

void FlashWear::Distrust(const std::string& reason)
{
    trusted_ = false;
    stamp_.reset();
    ledger_.ForgetHistory();
    // Counted after the history is forgotten, so the note gives the new total. The number of
    // writes is rounded up: at 8 refreshes a write, 20 unknown pages need (20 + 7) / 8 = 3.
    const int32_t unknown = ledger_.UnknownPages();
    std::string what = reason + ": the flash's history is taken as the worst case";
    if (!settings_.refresh)
        what += ", and refreshes are off";
    else if (unknown > 0)
        what += "; the " + std::to_string(unknown) + " pages of the sectors written are rewritten first, " +
                std::to_string(MaxRefreshesPerWrite) + " a write, over the next " +
                std::to_string((unknown + MaxRefreshesPerWrite - 1) / MaxRefreshesPerWrite) + " writes";
    notes_.push_back(what);
}

void FlashWear::CheckContents(const std::map<int32_t, uint64_t>& holding)
{
    if (!trusted_)
        return;
    for (const auto& [page, fingerprint] : holding) {
        const auto saved = ledger_.fingerprints.find(page);
        // A page without a saved fingerprint proves nothing and is passed over. One that differs
        // is enough, because the other writer may have touched any page of the chip.
        if (saved != ledger_.fingerprints.end() && saved->second != fingerprint) {
            Distrust("the flash of " + device_ + " does not hold what its wear ledger says was last written there (" +
                     PageName(ledger_.Sectors(), page) + "), so another program has written it");
            return;
        }
    }
}

std::vector<int32_t> FlashWear::PlanRefreshes(const std::vector<int32_t>& erased,
                                              const std::vector<int32_t>& programmed) const
{
    std::vector<int32_t> plan;
    if (!settings_.refresh)
        return plan;
    const ChipSectors& sectors = ledger_.Sectors();
    // An erase and a program count as one operation each, so three pages both erased and
    // programmed add 6 to their sector.
    std::map<int, int64_t> operations; // of the write, by sector
    for (int32_t page : erased)
        ++operations[sectors.OfPage(page)];
    for (int32_t page : programmed)
        ++operations[sectors.OfPage(page)];
    const std::set<int32_t> rewritten(programmed.begin(), programmed.end());
    std::map<int, int64_t> refreshed; // by sector
    auto planned = [&](int32_t page) { return std::find(plan.begin(), plan.end(), page) != plan.end(); };
    auto take = [&](int32_t page) {
        plan.push_back(page);
        // A refresh is itself an operation in the sector, so it weighs on the pages considered
        // after it.
        ++refreshed[sectors.OfPage(page)];
    };
    auto pagesOf = [&](int sector) {
        std::vector<int32_t> pages(size_t(sectors.Size(sector)));
        for (size_t k = 0; k < pages.size(); ++k)
            pages[k] = sectors.First(sector) + int32_t(k);
        return pages;
    };
    auto byCountDown = [&](std::vector<int32_t>& pages) {
        std::stable_sort(pages.begin(), pages.end(), [&](int32_t a, int32_t b) {
            return ledger_.Page(a).sinceRewrite > ledger_.Page(b).sinceRewrite;
        });
    };
    const int64_t target = RefreshTarget(limit_);

    // A page that this write would take to the target, whatever the cost.
    for (const auto& [sector, count] : operations) {
        std::vector<int32_t> pages = pagesOf(sector);
        byCountDown(pages);
        // Highest count first, since every page taken raises the total for the rest. With a target
        // of 9500 and 6 operations, a page at 9494 is taken, then one at 9493 (9493 + 6 + 1), but
        // one at 9491 is not (9491 + 6 + 2). MaxRefreshesPerWrite does not hold here, yet these
        // pages use up its allowance for the steps below.
        for (int32_t page : pages)
            if (ledger_.Page(page).sinceRewrite + count + refreshed[sector] >= target)
                take(page);
    }
    // Pages whose history is unknown: the sectors of this write first.
    std::vector<int> order;
    for (const auto& [sector, count] : operations)
        order.push_back(sector);
    for (int sector : ledger_.Tracked())
        if (!operations.count(sector))
            order.push_back(sector);
    for (int sector : order)
        for (int32_t page : pagesOf(sector))
            if (plan.size() < size_t(MaxRefreshesPerWrite) && !ledger_.Page(page).known && !rewritten.count(page) &&
                !planned(page))
                take(page);
    // The oldest known pages, as many as keep the rest of the sector on a
    // schedule of one refresh every `step` operations: the k-th oldest must
    // still be under the target after the k steps before its turn.
    for (const auto& [sector, count] : operations) {
        std::vector<int32_t> pages;
        for (int32_t page : pagesOf(sector))
            if (ledger_.Page(page).known && !rewritten.count(page) && !planned(page))
                pages.push_back(page);
        byCountDown(pages);
        // Small sectors get long steps, as their few pages share the same cycle.
        const double step = RefreshCycle(limit_) / sectors.Size(sector);
        // The latest of (count + place in the queue), from each place on.
        std::vector<double> latest(pages.size() + 1, -1e18);
        // Filled from the back, so that latest[k] covers page k and all those behind it in the
        // queue; the extra last entry is a floor below any real count.
        for (size_t j = pages.size(); j-- > 0;)
            latest[j] = std::max(latest[j + 1], ledger_.Page(pages[j]).sinceRewrite + double(j) * step);
        for (size_t k = 0; k < pages.size() && plan.size() < size_t(MaxRefreshesPerWrite); ++k) {
            // Asks whether the whole remaining queue can wait one more step. With a step of 100, a
            // target of 9500, 6 operations and two pages at 9300, latest[0] is 9400 and 9400 + 100
            // + 6 passes the target, so the first is taken for the sake of the second. Then 9400 -
            // 100 + 100 + 7 = 9407 fits and the loop ends.
            if (latest[k] - double(k) * step + step + double(count + refreshed[sector]) <= double(target))
                break;
            take(pages[k]);
        }
    }
    return plan;
}

// Gives the other pages of the sector that must be rewritten before an operation on these `count`
// pages, the most disturbed first. Each page of the range is reckoned as one operation: with a
// line of 9900 and a count of 8, a page at 9892 is due. Only the sector of firstPage is looked at,
// so the range must not cross into another.
std::vector<int32_t> FlashWear::DueBefore(int32_t firstPage, int32_t count) const
{
    std::vector<int32_t> due;
    if (!settings_.refresh)
        return due;
    const ChipSectors& sectors = ledger_.Sectors();
    const int sector = sectors.OfPage(firstPage);
    const int64_t line = SafetyLine(limit_);
    for (int32_t p = sectors.First(sector); p < sectors.First(sector) + sectors.Size(sector); ++p)
        if ((p < firstPage || p >= firstPage + count) && ledger_.Page(p).sinceRewrite + count >= line)
            due.push_back(p);
    std::stable_sort(due.begin(), due.end(),
                     [&](int32_t a, int32_t b) { return ledger_.Page(a).sinceRewrite > ledger_.Page(b).sinceRewrite; });
    return due;
}

void FlashWear::Count(WearOperation operation, int32_t firstPage, int32_t pages, bool finished)
{
    const int64_t now = Now();
    std::vector<uint32_t> before;
    // The erase counts are noted first, because the warnings below depend on the step from old to
    // new. Pages past the end of the chip are skipped.
    for (int32_t p = firstPage; p < firstPage + pages && p < ledger_.Sectors().Pages(); ++p)
        before.push_back(ledger_.Page(p).erases);
    ledger_.Count(operation, firstPage, pages, finished, now);
    if (operation == WearOperation::Program)
        return;
    for (size_t k = 0; k < before.size(); ++k) {
        const int32_t page = firstPage + int32_t(k);
        const uint32_t erases = ledger_.Page(page).erases;
        erases_[page] += erases - before[k];
        for (int percent : EnduranceWarnings) {
            // A warning comes only from the operation that crosses the line: for 50 percent of
            // 100000 cycles, going from 49999 to 50000 warns and going on to 50001 does not. The
            // 64-bit product cannot overflow.
            const uint64_t line = uint64_t(chip_.endurance) * uint64_t(percent) / 100;
            if (before[k] < line && erases >= line)
                warnings_.push_back(PageName(ledger_.Sectors(), page) + " of " + device_ + " has had " +
                                    std::to_string(erases) + " of the " + std::to_string(chip_.endurance) +
                                    " erase cycles it takes (" + std::to_string(percent) + "%)");
        }
    }
}

bool FlashWear::SaveLedger(const std::map<int32_t, uint64_t>& fingerprints)
{
    ledger_.fingerprints = fingerprints;
    const std::string path = Path();
    std::string why;
    // Group-writable: the state directory belongs to the administrators'
    // group. Not flushed to the disk: a crash may leave an empty ledger
    // (not trusted) or the one before the writes of its last few seconds,
    // whose label pages then differ from the flash (not trusted), or whose
    // operations are far fewer than the margin the refreshes keep below the
    // limit. The flush alone would add half again to a one-label write.
    if (!WriteFileAtomically(path, ledger_.Format(device_), why, AtomicWriteOptions{0664, false, false})) {
        // Makes LoadLedger stay with memory until a later save succeeds.
        unsaved_ = true;
        warnings_.push_back("the wear ledger cannot be saved as " + path + " (" + why +
                            "); the next program to write takes the flash's history as unknown");
        return false;
    }
    unsaved_ = false;
    // Memory and file agree from here on, even after a Distrust. This says nothing about single
    // pages, which may still have an unknown history.
    trusted_ = true;
    FileStamp stamp;
    if (StampOf(path, stamp))
        stamp_ = stamp;
    return true;
}

WearFigures FlashWear::Figures() const
{
    WearFigures f;
    f.ledger = trusted_;
    f.disturbLimit = limit_;
    f.endurance = chip_.endurance;
    f.refreshes = ledger_.Refreshes();
    const ChipSectors& sectors = ledger_.Sectors();
    // On equal counts the lowest page stays the busiest; with nothing erased busiestPage stays
    // negative, which Summary tests.
    for (int32_t p = 0; p < sectors.Pages(); ++p)
        if (ledger_.Page(p).erases > 0 && (f.busiestPage < 0 || ledger_.Page(p).erases > f.busiestErases)) {
            f.busiestPage = p;
            f.busiestErases = ledger_.Page(p).erases;
        }
    // Held at zero in case the clock was set back behind the ledger's beginning.
    f.countedHours = std::max(0.0, double(Now() - ledger_.Began()) / 3600);
    if (f.busiestPage >= 0) {
        f.busiestSector = ChipSectors::Name(sectors.OfPage(f.busiestPage));
        f.recentErases = ledger_.RecentErases(f.busiestPage, Now(), f.recentHours);
        f.erasesPerHour = double(f.recentErases) / f.recentHours;
        if (f.recentErases > 0 && f.Projects()) {
            // Needs a recent erase, or the rate would be zero and the division meaningless. With
            // 20000 of 100000 cycles used at 2 an hour, 80000 / 2 / 8766 gives about 4.6 years; a
            // page beyond its endurance gets 0.
            const double left = std::max(0.0, double(chip_.endurance) - double(f.busiestErases));
            f.lifeYears = left / f.erasesPerHour / HoursPerYear;
        }
        // The last percentage reached wins, so EnduranceWarnings must be in rising order for this
        // to be the highest.
        for (int percent : EnduranceWarnings)
            if (f.busiestErases * 100 >= uint64_t(chip_.endurance) * uint64_t(percent))
                f.warningPercent = percent;
    }
    for (int sector : ledger_.Tracked()) {
        SectorWearFigures s;
        s.name = ChipSectors::Name(sector);
        s.firstPage = sectors.First(sector);
        s.pages = sectors.Size(sector);
        s.operations = ledger_.SectorOperations(sector);
        for (int32_t p = s.firstPage; p < s.firstPage + s.pages; ++p) {
            const PageWear& page = ledger_.Page(p);
            // An unknown page is counted apart, so that its count does not pass for a measured age
            // in oldestPage.
            if (page.known)
                s.oldestPage = std::max(s.oldestPage, page.sinceRewrite);
            else
                ++s.unknownPages;
        }
        f.sectors.push_back(s);
    }
    return f;
}

std::string WearFigures::Summary() const
{
    if (busiestPage < 0)
        return "no page erased yet";
    const auto hours = [](double h) {
        char text[32] = "hour";
        // Anything that rounds to one hour or less reads "in the last hour", without a number.
        if (std::round(h) > 1)
            std::snprintf(text, sizeof text, "%.0f hours", h);
        return std::string(text);
    };
    char rate[48];
    std::snprintf(rate, sizeof rate, "%.*f an hour", erasesPerHour < 10 ? 1 : 0, erasesPerHour);
    const std::string recent = std::to_string(recentErases);
    std::string life;
    if (!Projects()) {
        // What is counted, and when the projection comes: never a life from part of a day.
        char counted[96];
        // Rounded down to a tenth: 5.97 hours shows as 5.9, so the text cannot claim the full time
        // while the projection is still held back.
        std::snprintf(counted, sizeof counted,
                      "; the ledger has counted %.1f of the %d hours its life is projected from",
                      std::floor(countedHours * 10) / 10, LifeProjectionHours);
        life = (recentErases ? recent + " in the last " + hours(recentHours) + " (" + rate + ")"
                             : "none in the last " + hours(recentHours)) +
               counted;
    } else if (lifeYears) {
        char years[64];
        std::snprintf(years, sizeof years, "%.1f years left at that rate", *lifeYears);
        life = recent + " in the last " + hours(recentHours) + " (" + rate + "): " + years;
    } else {
        life = "none in the last " + hours(recentHours);
    }
    return "busiest page " + std::to_string(busiestPage) + " (sector " + busiestSector +
           "): " + std::to_string(busiestErases) + " of " + std::to_string(endurance) + " erase cycles, " + life;
}

std::string WearFigures::Warning() const
{
    if (warningPercent == 0)
        return "";
    return "page " + std::to_string(busiestPage) + " (sector " + busiestSector + ") has had " +
           std::to_string(busiestErases) + " of the " + std::to_string(endurance) + " erase cycles it takes (over " +
           std::to_string(warningPercent) + "%)";
}
