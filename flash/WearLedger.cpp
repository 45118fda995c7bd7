/*
 * Keeps the wear history of one chip in memory and converts it to and from a line-based text file.
 * Each counted operation ages every page of its sector, and a finished program or rewrite makes
 * its own page fresh again. Erases are also gathered by hour, for a recent rate. Only tracked
 * sectors are written out, and counting in a sector tracks it. Parse accepts what Format writes
 * and replaces the caller's ledger only when the whole text is valid.
 */
#include "flash/WearLedger.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <sstream>

namespace
{
constexpr const char* FileHeader = "panelmark wear ledger 1";
constexpr int64_t SecondsPerHour = 3600;

// A whole unsigned decimal number (or, with base 16, hexadecimal digits).
template <typename T> bool ParseWhole(const std::string& text, T& value, int base = 10)
{
    // Twenty digits hold the largest 64-bit value.
    if (text.empty() || text.size() > 20)
        return false;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Both tests are needed: the first refuses overflow, such as 4294967296 for a 32-bit count,
    // the second refuses trailing text, such as "12x".
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

std::vector<std::string> Words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}
} // namespace

ChipSectors::ChipSectors(const ChipInfo& chip)
    : zeroA_(chip.sector0aPages), zeroB_(chip.sector0bPages), size_(chip.sectorPages),
      pages_(chip.blockCount * PagesPerChipBlock)
{
    // The first sector is split in two, hence the 2. With parts of 8 and 248 pages, sectors of 256
    // and 4096 pages in all, the count is 2 + 3840 / 256 = 17.
    count_ = 2 + (pages_ - zeroA_ - zeroB_) / size_;
}

// Returns an index, not the sector's printed number. With parts of 8 and 248 and sectors of 256,
// page 600 gives 2 + 344 / 256 = 3, which Name prints as "2" and First starts at page 512.
int ChipSectors::OfPage(int32_t page) const
{
    if (page < zeroA_)
        return 0;
    if (page < zeroA_ + zeroB_)
        return 1;
    return 2 + (page - zeroA_ - zeroB_) / size_;
}

int32_t ChipSectors::First(int sector) const
{
    if (sector == 0)
        return 0;
    if (sector == 1)
        return zeroA_;
    return zeroA_ + zeroB_ + (sector - 2) * size_;
}

int32_t ChipSectors::Size(int sector) const
{
    return sector == 0 ? zeroA_ : sector == 1 ? zeroB_ : size_;
}

std::string ChipSectors::Name(int sector)
{
    return sector == 0 ? "0a" : sector == 1 ? "0b" : std::to_string(sector - 1);
}

// Compares against Name, so only its exact spelling matches: "1" is index 2, while "0" and "01"
// give -1.
int ChipSectors::Find(const std::string& name) const
{
    for (int s = 0; s < count_; ++s)
        if (Name(s) == name)
            return s;
    return -1;
}

// The values are saved in ledger files, so a change to the constants or to the order of XOR and
// multiply would make every stored fingerprint differ.
uint64_t PageFingerprint(const uint8_t* bytes, size_t size)
{
    // FNV-1a, 64 bits.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// The chip is held by pointer and must outlive the ledger. The page and operation vectors are
// sized from sectors_, so it has to be declared before them.
WearLedger::WearLedger(const ChipInfo& chip, int64_t now)
    : chip_(&chip), sectors_(chip), pages_(size_t(sectors_.Pages())), sectorOperations_(size_t(sectors_.Count()), 0),
      began_(now)
{
}

// Tracking works by whole sectors: one page is enough to have its entire sector saved and counted
// in UnknownPages.
void WearLedger::Track(int32_t firstPage, int32_t pages)
{
    for (int32_t p = firstPage; p < firstPage + pages; ++p)
        tracked_.insert(sectors_.OfPage(p));
}

// The sector is taken from firstPage alone, so a range is expected to stay within one sector. A
// range outside the chip is ignored entirely.
void WearLedger::Count(WearOperation operation, int32_t firstPage, int32_t pages, bool finished, int64_t now)
{
    if (firstPage < 0 || pages <= 0 || firstPage + pages > sectors_.Pages())
        return;
    const int sector = sectors_.OfPage(firstPage);
    tracked_.insert(sector);
    const int32_t first = sectors_.First(sector);
    const int32_t end = first + sectors_.Size(sector);
    // An operation on several pages weighs as many operations: erasing 8 pages adds 8 to the
    // sector and to each of its pages.
    sectorOperations_[size_t(sector)] += uint64_t(pages);
    for (int32_t p = first; p < end; ++p)
        pages_[size_t(p)].sinceRewrite += uint32_t(pages);
    // Erase cycles are counted even when the operation did not finish, as are the operations
    // above.
    if (operation != WearOperation::Program)
        for (int32_t p = firstPage; p < firstPage + pages; ++p)
            NoteErase(p, now);
    if (operation == WearOperation::Rewrite)
        ++refreshes_;
    // This must follow the loop that ages the sector, or the page just written would start at 1
    // and not 0. An erase alone leaves the page's count and known state as they are. Only
    // firstPage is reset, so programs and rewrites are expected to cover one page.
    if (operation != WearOperation::Erase && finished) {
        PageWear& page = pages_[size_t(firstPage)];
        page.sinceRewrite = 0;
        page.known = true;
    }
}

void WearLedger::NoteErase(int32_t page, int64_t now)
{
    ++pages_[size_t(page)].erases;
    ++erasesByHour_[now / SecondsPerHour][page];
    Prune(now);
}

void WearLedger::Prune(int64_t now)
{
    // With 24 hours of history and the current hour 100, hours up to 76 go and 77 to 100 stay: 24
    // entries, the current one included. The map is ordered by hour, so removal can stop at the
    // first one young enough.
    const int64_t oldest = now / SecondsPerHour - HistoryHours;
    while (!erasesByHour_.empty() && erasesByHour_.begin()->first <= oldest)
        erasesByHour_.erase(erasesByHour_.begin());
}

// Only the disturb history is dropped. Erase counts, sector operations and hourly erases remain,
// since endurance is worn whether or not the contents are known.
void WearLedger::ForgetHistory()
{
    for (PageWear& page : pages_) {
        page.known = false;
        page.sinceRewrite = 0;
    }
    fingerprints.clear();
}

int32_t WearLedger::UnknownPages() const
{
    int32_t unknown = 0;
    for (int sector : tracked_)
        for (int32_t p = sectors_.First(sector); p < sectors_.First(sector) + sectors_.Size(sector); ++p)
            unknown += pages_[size_t(p)].known ? 0 : 1;
    return unknown;
}

uint64_t WearLedger::RecentErases(int32_t page, int64_t now, double& hours) const
{
    const int64_t nowHour = now / SecondsPerHour;
    uint64_t erases = 0;
    for (const auto& [hour, byPage] : erasesByHour_) {
        // Filtered here as well, because pruning happens only when an erase is noted. Hours later
        // than now, possible after the clock was set back, are left out too.
        if (hour <= nowHour - HistoryHours || hour > nowHour)
            continue;
        const auto it = byPage.find(page);
        erases += it == byPage.end() ? 0 : it->second;
    }
    // The hours those cover: from the start of the oldest hour to now, or
    // since the ledger began when it is younger; at least one.
    const double covered = double(now - (nowHour - HistoryHours + 1) * SecondsPerHour) / SecondsPerHour;
    // At half past an hour with 24 hours of history, the window covers 23.5 hours. The lower bound
    // of one keeps a ledger a few minutes old from giving a huge rate, and covers a start time
    // later than now.
    hours = std::clamp(std::min(covered, double(now - began_) / SecondsPerHour), 1.0, double(HistoryHours));
    return erases;
}

// Parse splits lines at white space and expects two words here, so a device name must not contain
// any.
std::string WearLedger::Format(const std::string& device) const
{
    std::ostringstream out;
    out << FileHeader << "\n";
    out << "device " << device << "\n";
    out << "chip " << ChipIdText(chip_->id) << "\n";
    out << "began " << began_ << "\n";
    out << "refreshes " << refreshes_ << "\n";
    for (int sector : tracked_) {
        // The sector line must come before its pages: Parse checks each page against the latest
        // sector line.
        out << "sector " << ChipSectors::Name(sector) << " " << sectorOperations_[size_t(sector)] << "\n";
        for (int32_t p = sectors_.First(sector); p < sectors_.First(sector) + sectors_.Size(sector); ++p) {
            const PageWear& page = pages_[size_t(p)];
            out << "page " << p << " " << page.sinceRewrite << " " << page.erases << " "
                << (page.known ? "known" : "unknown") << "\n";
        }
    }
    // Sixteen digits and the terminating null; Parse insists on exactly sixteen, so the zero
    // padding matters.
    char hash[17];
    for (const auto& [page, fingerprint] : fingerprints) {
        std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fingerprint));
        out << "contents " << page << " " << hash << "\n";
    }
    for (const auto& [hour, byPage] : erasesByHour_) {
        out << "hour " << hour;
        for (const auto& [page, erases] : byPage)
            out << " " << page << ":" << erases;
        out << "\n";
    }
    // The end mark lets Parse tell a complete file from one cut off at a line boundary.
    out << "end\n";
    return out.str();
}

bool WearLedger::Parse(const std::string& text, const ChipInfo& chip, const std::string& device, WearLedger& ledger,
                       std::string& why)
{
    // Filled in place of the caller's ledger, which stays untouched on every failure.
    WearLedger parsed(chip, 0);
    std::istringstream in(text);
    std::string line;
    int number = 0;
    auto fail = [&](const std::string& reason) {
        why = number > 0 ? "line " + std::to_string(number) + ": " + reason : reason;
        return false;
    };
    auto page = [&](const std::string& word, int32_t& value) {
        return ParseWhole(word, value) && value < parsed.sectors_.Pages();
    };
    bool ended = false, named = false, identified = false;
    // No page has sector -1, so a page line before the first sector line is refused.
    int currentSector = -1;
    while (std::getline(in, line)) {
        ++number;
        // Even a blank line after the end mark is refused.
        if (ended)
            return fail("text after the end");
        if (number == 1) {
            if (line != FileHeader)
                return fail("not a wear ledger");
            continue;
        }
        const std::vector<std::string> w = Words(line);
        const std::string kind = w.empty() ? "" : w[0];
        if (kind == "device" && w.size() == 2) {
            // A ledger of another device or chip stops the reading here, before its later lines
            // are considered.
            if (w[1] != device)
                return fail("the ledger of another device, " + w[1]);
            named = true;
        } else if (kind == "chip" && w.size() == 2) {
            if (w[1] != ChipIdText(chip.id))
                return fail("the ledger of another chip, " + w[1]);
            identified = true;
        } else if (kind == "began" && w.size() == 2) {
            if (!ParseWhole(w[1], parsed.began_))
                return fail("not a time: " + w[1]);
        } else if (kind == "refreshes" && w.size() == 2) {
            if (!ParseWhole(w[1], parsed.refreshes_))
                return fail("not a count: " + w[1]);
        } else if (kind == "sector" && w.size() == 3) {
            currentSector = parsed.sectors_.Find(w[1]);
            // A repeated sector is refused, since its second count would silently replace the
            // first.
            if (currentSector < 0 || parsed.tracked_.count(currentSector))
                return fail("no such sector, or one given twice: " + w[1]);
            if (!ParseWhole(w[2], parsed.sectorOperations_[size_t(currentSector)]))
                return fail("not a count: " + w[2]);
            parsed.tracked_.insert(currentSector);
        } else if (kind == "page" && w.size() == 5) {
            int32_t p = 0;
            if (!page(w[1], p) || parsed.sectors_.OfPage(p) != currentSector)
                return fail("a page outside the sector before it: " + w[1]);
            PageWear& wear = parsed.pages_[size_t(p)];
            if (!ParseWhole(w[2], wear.sinceRewrite) || !ParseWhole(w[3], wear.erases) ||
                (w[4] != "known" && w[4] != "unknown"))
                return fail("not a page's counts");
            wear.known = w[4] == "known";
        } else if (kind == "contents" && w.size() == 3) {
            int32_t p = 0;
            uint64_t fingerprint = 0;
            if (!page(w[1], p) || w[2].size() != 16 || !ParseWhole(w[2], fingerprint, 16))
                return fail("not a page's fingerprint");
            parsed.fingerprints[p] = fingerprint;
        } else if (kind == "hour" && w.size() >= 2) {
            int64_t hour = 0;
            if (!ParseWhole(w[1], hour))
                return fail("not an hour: " + w[1]);
            auto& byPage = parsed.erasesByHour_[hour];
            for (size_t i = 2; i < w.size(); ++i) {
                const size_t colon = w[i].find(':');
                int32_t p = 0;
                uint32_t erases = 0;
                if (colon == std::string::npos || !page(w[i].substr(0, colon), p) ||
                    !ParseWhole(w[i].substr(colon + 1), erases))
                    return fail("not a page's erases: " + w[i]);
                byPage[p] = erases;
            }
        } else if (kind == "end" && w.size() == 1) {
            ended = true;
        } else {
            return fail("not a line of a wear ledger");
        }
    }
    const bool empty = number == 0;
    // Zeroed so that the failures below, which concern the file as a whole, are reported without a
    // line number.
    number = 0;
    if (empty)
        return fail("the file is empty");
    if (!ended)
        return fail("the file ends early");
    if (!named || !identified)
        return fail("the device or the chip is not named");
    ledger = std::move(parsed);
    return true;
}
