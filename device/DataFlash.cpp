/*
 * Plays a serial flash chip of the AT45DB family in memory, bit by bit, as its host sees it.
 * Select decodes a command, ClockIn and ClockOut move its data, and Deselect carries out erases,
 * programs and rewrites and starts their busy time. Select, the clocking functions and Deselect
 * share the open command: its opcode, address, bit counts and a flag that makes a refused command
 * inert. Breaches of the chip's rules are logged and reported, and wear is counted by page and
 * sector. Read, Write, Fill and Load reach the memory directly, past commands and counters.
 */
#include "device/DataFlash.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace
{

constexpr uint32_t MiB = 1024 * 1024;

// The chips the device can play. The unknown part behaves like the 32-Mbit
// one but identifies itself with the bytes of its settings.
constexpr ChipType ChipTypes[] = {
    {ChipModel::AT45DB321, "AT45DB321", "32 Mbit", 0x27, 0x0D, 4 * MiB, true, 8, 120, 128, 10000, 100000},
    {ChipModel::AT45DB161, "AT45DB161", "16 Mbit", 0x26, 0x0B, 2 * MiB, true, 8, 248, 256, 10000, 100000},
    {ChipModel::UnknownId, "unknown", "a 32-Mbit part with another identification", 0x00, 0x0D, 4 * MiB, true, 8, 120,
     128, 10000, 100000},
    {ChipModel::None, "none", "nothing answers", 0x00, 0x00, 4 * MiB, false, 8, 120, 128, 10000, 100000},
};

// The two bytes after manufacturer and device id in the identification.
constexpr uint8_t IdTrailer[2] = {0x01, 0x00};

constexpr size_t AddressedCommandBytes = 4; // opcode and three address bytes
constexpr size_t PageReadCommandBytes = 8;  // and four don't-care bytes

// Bit 0 goes to bit 7 and so on: 0x0D (00001101) becomes 0xB0 (10110000).
uint8_t ReverseBits(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i))
            r |= static_cast<uint8_t>(0x80u >> i);
    return r;
}

// Pads with zeros to `digits`: 0x1080 with 6 digits gives "0x001080". A 32-bit value needs at most
// 8 digits, so the buffer is ample for the widths used here.
std::string Hex(uint32_t value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

} // namespace

// A model that is not in the table falls back to the first entry. The reference is to static data,
// so the pointer kept by DataFlash stays valid.
const ChipType& ChipTypeOf(ChipModel model)
{
    for (const ChipType& t : ChipTypes)
        if (t.model == model)
            return t;
    return ChipTypes[0];
}

std::span<const ChipType> ChipTypeTable()
{
    return ChipTypes;
}

// There is no default case, so compilers can warn when a new violation has no text; the "?" is
// left for values outside the enumeration.
const char* ViolationName(Violation v)
{
    switch (v) {
    case Violation::SerialDataWithoutCommand: return "bit-serial data without an open chip command";
    case Violation::ProgramWithoutErase: return "page program without erase since the last program";
    case Violation::UnbuildableReply: return "read reply that cannot be built";
    case Violation::CommandWhileBusy: return "chip command while busy";
    case Violation::CommandWithoutTarget: return "register or serial command while no target is selected";
    case Violation::DisturbLimit: return "page not rewritten within the disturb limit of its sector";
    case Violation::SelectionWhileSelected: return "target selected while a chip command is open";
    }
    return "?";
}

// Members are initialised in the order the class declares them, so settings_ must come before
// type_, and type_ before memory_ and programmed_, which take their sizes from it. The chip starts
// erased: all bytes 0xFF and no page marked as programmed.
DataFlash::DataFlash(ChipSettings settings)
    : settings_(std::move(settings)), type_(&ChipTypeOf(settings_.model)), memory_(type_->capacity, 0xFF),
      programmed_(type_->capacity / AT45_PAGE_SIZE, false)
{
    buffer1_.fill(0xFF);
    buffer2_.fill(0xFF);
    const uint32_t pages = type_->capacity / AT45_PAGE_SIZE;
    // Sectors are numbered from 0 without gaps, so the sector of the last page plus one is their
    // count.
    counters_.operationsBySector.assign(SectorOf(pages - 1) + 1, 0);
    counters_.erasesByPage.assign(pages, 0);
    counters_.sinceRewriteByPage.assign(pages, 0);
    counters_.mostSinceRewriteByPage.assign(pages, 0);
    if (type_->model == ChipModel::UnknownId)
        id_ = {settings_.unknownId[0], settings_.unknownId[1]};
    else
        id_ = {AT45_MANUFACTURER, type_->deviceId};
}

// Only tells of the breach, in the log and to the callback if one is set. What happens to the
// command is up to the caller: Select ignores it when busy, whereas Deselect programs the page all
// the same.
void DataFlash::Report(Violation v, const std::string& what)
{
    Log("chip: violation: " + std::string(ViolationName(v)) + ": " + what);
    if (violation_)
        violation_(v, what);
}

// Takes the command bytes and decides whether the command counts. ignored_ starts true and is
// cleared only on acceptance, so each early return leaves a command that takes no data, drives no
// bits and does nothing on Deselect.
void DataFlash::Select(const uint8_t* command, size_t count)
{
    // Ending the previous command carries out its pending erase or program, which can make the
    // chip busy for the new one.
    if (selected_) {
        Log("chip: selected again without deselect; ending the previous command");
        Deselect();
    }
    selected_ = true;
    ignored_ = true;
    opcode_ = 0;
    address_ = 0;
    commandBytes_ = count;
    bitsOut_ = 0;
    inBits_ = 0;
    inByte_ = 0;
    dummyBits_ = 0;

    if (count == 0) {
        Log("chip: selected with no command bytes");
        return;
    }
    opcode_ = command[0];
    // High byte first: 0x50 0x01 0x20 0x00 gives address 0x012000. A shorter command leaves the
    // address at 0 and is turned away further down if it needs one.
    if (count >= AddressedCommandBytes)
        address_ = (uint32_t{command[1]} << 16) | (uint32_t{command[2]} << 8) | command[3];
    ++counters_.opcodes[opcode_];

    if (!type_->answers) {
        Log("chip: " + Hex(opcode_, 2) + " to a missing chip");
        return;
    }
    // The status read is let through while busy, because polling it is how the host learns that
    // the operation has ended.
    if (opcode_ != AT45_STATUS && Busy()) {
        ++counters_.ignoredWhileBusy;
        Report(Violation::CommandWhileBusy, "opcode " + Hex(opcode_, 2) + " ignored");
        return;
    }

    const std::string at = " at " + Hex(address_, 6);
    switch (opcode_) {
    case AT45_READ_ID:
        // Further command bytes clock the first id bytes out unseen.
        bitsOut_ = (count - 1) * 8;
        Log("chip: 0x9F identification");
        ignored_ = false;
        return;
    case AT45_STATUS:
        Log("chip: 0xD7 status read");
        ignored_ = false;
        return;
    // These need an address and go on to the length check below; identification and status have
    // already returned.
    case AT45_BLOCK_ERASE:
    case AT45_PAGE_ERASE:
    case AT45_BUFFER1_WRITE:
    case AT45_BUFFER1_PROGRAM:
    case AT45_AUTO_REWRITE_1:
    case AT45_AUTO_REWRITE_2:
    case AT45_PAGE_READ: break;
    default:
        ++counters_.unknownOpcodes;
        Log("chip: unknown opcode " + Hex(opcode_, 2) + " ignored");
        return;
    }
    if (count < AddressedCommandBytes) {
        Log("chip: " + Hex(opcode_, 2) + " without its address ignored");
        return;
    }
    ignored_ = false;
    switch (opcode_) {
    case AT45_BLOCK_ERASE:
        Log("chip: 0x50 block erase" + at + " (block " +
            std::to_string((address_ & (Capacity() - 1)) / AT45_BLOCK_SIZE) + ")");
        break;
    case AT45_PAGE_ERASE: Log("chip: 0x81 page erase" + at); break;
    case AT45_BUFFER1_WRITE:
        // The data lands in the buffer at once and stays there after Deselect, until a program
        // command copies it to a page. The offset wraps at the end of the page.
        ++counters_.bufferWrites;
        bufferOffset_ = address_ % AT45_PAGE_SIZE;
        // Command bytes past the address are data to the chip; as stored
        // data they read back in the reverse bit order of the data phase.
        for (size_t i = AddressedCommandBytes; i < count; ++i) {
            buffer1_[bufferOffset_] = ReverseBits(command[i]);
            bufferOffset_ = (bufferOffset_ + 1) % AT45_PAGE_SIZE;
        }
        Log("chip: 0x84 buffer 1 write from offset " + std::to_string(address_ % AT45_PAGE_SIZE));
        break;
    case AT45_BUFFER1_PROGRAM: Log("chip: 0x88 buffer 1 to page" + at); break;
    case AT45_AUTO_REWRITE_1:
    case AT45_AUTO_REWRITE_2:
        Log("chip: " + Hex(opcode_, 2) + " auto page rewrite through buffer " +
            (opcode_ == AT45_AUTO_REWRITE_1 ? "1" : "2") + at);
        break;
    case AT45_PAGE_READ:
        // A full command has 8 bytes. With only the 4 of opcode and address, (8 - 4) * 8 = 32
        // dummy bits come out first; the min keeps longer commands from wrapping below zero.
        ++counters_.pageReads;
        // Missing don't-care bytes are clocked during the data phase.
        dummyBits_ = (PageReadCommandBytes - std::min(count, PageReadCommandBytes)) * 8;
        Log("chip: 0xD2 page read" + at);
        break;
    }
}

// Erases, programs and rewrites take effect here, when the command ends. Reads and buffer writes
// have done their work by now and match none of the branches. A second call does nothing.
void DataFlash::Deselect()
{
    if (!selected_)
        return;
    selected_ = false;
    if (ignored_)
        return;
    // The mask works because the capacities in the table are powers of two. On a 4 MiB chip
    // 0x400200 wraps to 0x000200.
    const uint32_t address = address_ & (Capacity() - 1);
    if (opcode_ == AT45_BLOCK_ERASE) {
        // Any address within a block selects the whole block. stuckEraseBlocks is keyed by this
        // block number, unlike the page sets below, which hold the address of a page's first byte.
        const uint32_t block = address / AT45_BLOCK_SIZE;
        Erase(block * AT45_BLOCK_SIZE, AT45_BLOCK_SIZE);
        ++counters_.erases;
        CountOperation(block * AT45_BLOCK_SIZE / AT45_PAGE_SIZE, AT45_BLOCK_SIZE / AT45_PAGE_SIZE, false, true);
        StartBusy(settings_.eraseBusyMs, settings_.stuckEraseBlocks.count(static_cast<int>(block)) != 0);
    } else if (opcode_ == AT45_PAGE_ERASE) {
        // The command vanishes without erasing, counting or going busy, so a page programmed
        // before stays marked and the next program to it is reported.
        if (settings_.ignorePageErase)
            return;
        Erase(address - address % AT45_PAGE_SIZE, AT45_PAGE_SIZE);
        ++counters_.pageErases;
        CountOperation(address / AT45_PAGE_SIZE, 1, false, true);
        StartBusy(settings_.pageEraseBusyMs, false);
    } else if (opcode_ == AT45_BUFFER1_PROGRAM) {
        const uint32_t page = address - address % AT45_PAGE_SIZE;
        // Reported but still carried out, with the result such a program gives: 0xF0 in memory and
        // 0x3C in the buffer leave 0x30. A deaf page keeps its bytes, yet it is counted and goes
        // busy like the others, so only reading it back shows the failure.
        if (programmed_[page / AT45_PAGE_SIZE])
            Report(Violation::ProgramWithoutErase, "page " + Hex(page, 6));
        // Programming only clears bits: what was 0 stays 0.
        if (!settings_.deafPages.count(page))
            for (uint32_t i = 0; i < AT45_PAGE_SIZE; ++i)
                memory_[page + i] &= buffer1_[i];
        programmed_[page / AT45_PAGE_SIZE] = true;
        changedPages_.push_back(page / AT45_PAGE_SIZE);
        ++generation_;
        ++counters_.programs;
        CountOperation(page / AT45_PAGE_SIZE, 1, true, false);
        StartBusy(settings_.programBusyMs, settings_.stuckProgramPages.count(page) != 0);
    } else if (opcode_ == AT45_AUTO_REWRITE_1 || opcode_ == AT45_AUTO_REWRITE_2) {
        // The page into the buffer, erased, and programmed back: it keeps its
        // bytes, and counts as programmed since its last erase. A page that
        // does not take the program back is left erased; the buffer holds
        // what it held.
        const uint32_t page = address - address % AT45_PAGE_SIZE;
        // The rewrite goes through the named buffer and overwrites it, so data loaded there by an
        // earlier buffer write is lost.
        auto& buffer = opcode_ == AT45_AUTO_REWRITE_1 ? buffer1_ : buffer2_;
        std::copy_n(memory_.begin() + page, AT45_PAGE_SIZE, buffer.begin());
        if (settings_.deafPages.count(page) || settings_.blankRewritePages.count(page)) {
            std::fill_n(memory_.begin() + page, AT45_PAGE_SIZE, uint8_t{0xFF});
            Log("chip: the rewrite of page " + Hex(page, 6) + " programmed nothing back");
        }
        programmed_[page / AT45_PAGE_SIZE] = true;
        ++generation_;
        ++counters_.rewrites;
        CountOperation(page / AT45_PAGE_SIZE, 1, true, true);
        StartBusy(settings_.rewriteBusyMs, false);
    }
}

// The first two sectors have sizes of their own and the rest are equal. With sizes of 8, 120 and
// then 128 pages, page 300 is in sector 2 + (300 - 128) / 128 = 3.
uint32_t DataFlash::SectorOf(uint32_t page) const
{
    if (page < type_->sector0aPages)
        return 0;
    if (page < type_->sector0aPages + type_->sector0bPages)
        return 1;
    return 2 + (page - type_->sector0aPages - type_->sector0bPages) / type_->sectorPages;
}

// The inverse of SectorOf: with the same sizes sector 3 begins at 8 + 120 + 128 = 256. The two
// must agree, since CountOperation walks a sector from its first page.
uint32_t DataFlash::SectorFirstPage(uint32_t sector) const
{
    if (sector == 0)
        return 0;
    if (sector == 1)
        return type_->sector0aPages;
    return type_->sector0aPages + type_->sector0bPages + (sector - 2) * type_->sectorPages;
}

uint32_t DataFlash::SectorPages(uint32_t sector) const
{
    return sector == 0 ? type_->sector0aPages : sector == 1 ? type_->sector0bPages : type_->sectorPages;
}

// Ages the pages of the sector by `count` operations, one for each page worked on, so a block
// erase weighs as much as its number of pages. Only programs and rewrites make a page fresh again;
// an erase does not. The range must lie within one sector, because the sector is taken from the
// first page.
void DataFlash::CountOperation(uint32_t first, uint32_t count, bool rewritten, bool erased)
{
    const uint32_t sector = SectorOf(first);
    const uint32_t limit = DisturbLimit();
    counters_.operationsBySector[sector] += count;
    const uint32_t begin = SectorFirstPage(sector);
    for (uint32_t p = begin; p < begin + SectorPages(sector); ++p) {
        uint32_t& since = counters_.sinceRewriteByPage[p];
        since += count;
        const bool target = p >= first && p < first + count;
        // Reports a page when it crosses the limit and not again at each later operation. With a
        // limit of 10000 and a count of 8, going from 9996 to 10004 reports, and going on to 10012
        // does not. Pages the operation itself works on are left out.
        if (!target && since >= limit && since - count < limit)
            Report(Violation::DisturbLimit, "page " + std::to_string(p) + " not rewritten within " +
                                                std::to_string(limit) + " operations of its sector");
        // The peak is recorded before the reset below, so the operation that refreshes a page
        // still counts towards it.
        counters_.mostSinceRewriteByPage[p] = std::max(counters_.mostSinceRewriteByPage[p], since);
    }
    if (erased)
        for (uint32_t p = first; p < first + count; ++p)
            ++counters_.erasesByPage[p];
    // Resetting the first page alone is enough, because the callers that pass `rewritten` pass a
    // count of 1.
    if (rewritten)
        counters_.sinceRewriteByPage[first] = 0;
}

// Both arguments must be multiples of the page size, as the callers ensure; otherwise the bytes
// erased and the pages marked would not agree.
void DataFlash::Erase(uint32_t first, uint32_t length)
{
    std::fill_n(memory_.begin() + first, length, uint8_t{0xFF});
    for (uint32_t p = first / AT45_PAGE_SIZE; p < (first + length) / AT45_PAGE_SIZE; ++p) {
        programmed_[p] = false;
        changedPages_.push_back(p);
    }
    ++generation_;
}

// Called after the memory has changed: the new content is there at once and only the status and
// the refusal of commands last for `ms`. A stuck chip stays busy whatever the clock says.
void DataFlash::StartBusy(unsigned ms, bool stuck)
{
    if (stuck) {
        stuck_ = true;
        Log("chip: stays busy (stuck)");
    }
    busyUntil_ = Clock::now() + std::chrono::milliseconds(ms);
}

bool DataFlash::Busy() const
{
    return stuck_ || Clock::now() < busyUntil_;
}

// Built from the settings and the clock at each call. A negative densityOverride means the chip
// type's own code. The extra bits are masked to the compare and protect flags, so settings cannot
// fake the ready bit.
uint8_t DataFlash::Status() const
{
    const unsigned density =
        settings_.densityOverride >= 0 ? static_cast<unsigned>(settings_.densityOverride) & 0x0F : type_->densityCode;
    uint8_t status = static_cast<uint8_t>(density << AT45_STATUS_DENSITY_SHIFT);
    if (!Busy())
        status |= AT45_STATUS_READY;
    if (!settings_.pageMode528)
        status |= AT45_STATUS_PAGE512;
    status |= settings_.extraStatusBits & (AT45_STATUS_COMPARE | AT45_STATUS_PROTECT);
    return status;
}

// Each element of `bits` holds one bit, in its lowest position. Data counts only for an accepted
// buffer write and is dropped otherwise.
void DataFlash::ClockIn(const uint8_t* bits, size_t count)
{
    if (!selected_ || ignored_ || opcode_ != AT45_BUFFER1_WRITE)
        return;
    for (size_t i = 0; i < count; ++i) {
        // Page data arrives least significant bit first.
        inByte_ |= static_cast<uint8_t>((bits[i] & 1u) << inBits_);
        // The bits 1,0,1,1,0,0,0,0 make 0x0D. A byte may be spread over several calls, as its
        // state is kept in members; one that is still incomplete when the command ends never
        // reaches the buffer.
        if (++inBits_ == 8) {
            buffer1_[bufferOffset_] = inByte_;
            bufferOffset_ = (bufferOffset_ + 1) % AT45_PAGE_SIZE;
            inByte_ = 0;
            inBits_ = 0;
        }
    }
}

void DataFlash::ClockOut(uint8_t* bits, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        bits[i] = OutputBit();
}

uint8_t DataFlash::OutputBit()
{
    if (!selected_ || ignored_)
        return 0; // nobody drives the line
    // Counts the bits sent since Select and so gives the position in the reply; a read can be
    // split over any number of ClockOut calls.
    const uint64_t n = bitsOut_++;
    const unsigned bit = static_cast<unsigned>(n % 8);
    switch (opcode_) {
    // Two id bytes, two trailer bytes, then zeros. If the command came with three bytes, n starts
    // at 16 and the first bit seen belongs to the first trailer byte, 0x01.
    case AT45_READ_ID: {
        // Identification goes out most significant bit first.
        const uint64_t index = n / 8;
        uint8_t value = 0;
        if (index < 2)
            value = id_[index];
        else if (index < 4)
            value = IdTrailer[index - 2];
        return (value >> (7 - bit)) & 1u;
    }
    // Because of the new sample, one long status read can watch the chip go from busy to ready,
    // while a byte already begun does not change midway.
    case AT45_STATUS:
        // The register is sampled anew for every byte, msb first.
        if (bit == 0)
            outByte_ = Status();
        return (outByte_ >> (7 - bit)) & 1u;
    case AT45_PAGE_READ: {
        // The dummy bits are subtracted from n below, so the data starts at bit 0 of the addressed
        // byte.
        if (n < dummyBits_)
            return 0;
        const uint64_t m = n - dummyBits_;
        const uint32_t address = address_ & (Capacity() - 1);
        const uint32_t page = address - address % AT45_PAGE_SIZE;
        // Reading past the end of the page wraps to its start and does not run into the next page:
        // from the last byte of a page, the second byte read is its first.
        const uint32_t offset = static_cast<uint32_t>((address % AT45_PAGE_SIZE + m / 8) % AT45_PAGE_SIZE);
        // Page data goes out least significant bit first.
        return (memory_[page + offset] >> (m % 8)) & 1u;
    }
    default: return 0;
    }
}

// Looks at the memory without a chip command, so nothing is counted or logged and busy does not
// matter. Addresses wrap at the capacity.
std::vector<uint8_t> DataFlash::Read(uint32_t address, size_t length) const
{
    std::vector<uint8_t> out(length);
    for (size_t i = 0; i < length; ++i)
        out[i] = memory_[(address + i) & (Capacity() - 1)];
    return out;
}

// Works out the programmed marks from the content, with `last` included: a page with any byte
// other than 0xFF counts as programmed, so a later program without an erase is reported.
void DataFlash::MarkPages(uint32_t first, uint32_t last)
{
    for (uint32_t p = first; p <= last; ++p) {
        const auto begin = memory_.begin() + static_cast<std::ptrdiff_t>(p) * AT45_PAGE_SIZE;
        programmed_[p] = !std::all_of(begin, begin + AT45_PAGE_SIZE, [](uint8_t b) { return b == 0xFF; });
    }
}

// Sets the bytes outright, so bits can go from 0 to 1, which a program command cannot do. The set
// gathers each touched page once, also when the range wraps at the capacity.
void DataFlash::Write(uint32_t address, const std::vector<uint8_t>& bytes)
{
    if (bytes.empty())
        return;
    std::set<uint32_t> pages;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uint32_t a = static_cast<uint32_t>((address + i) & (Capacity() - 1));
        memory_[a] = bytes[i];
        pages.insert(a / AT45_PAGE_SIZE);
    }
    for (uint32_t p : pages) {
        MarkPages(p, p);
        changedPages_.push_back(p);
    }
    ++generation_;
}

// Calls valueAt once for each address in rising order, then marks all pages as changed.
void DataFlash::Fill(const std::function<uint8_t(uint32_t)>& valueAt)
{
    for (uint32_t a = 0; a < Capacity(); ++a)
        memory_[a] = valueAt(a);
    MarkPages(0, Capacity() / AT45_PAGE_SIZE - 1);
    for (uint32_t p = 0; p < Capacity() / AT45_PAGE_SIZE; ++p)
        changedPages_.push_back(p);
    ++generation_;
}

void DataFlash::Load(std::vector<uint8_t> image)
{
    // A shorter image is padded with erased bytes and a longer one is cut, so memory_ keeps the
    // size that the address masks rely on.
    image.resize(Capacity(), 0xFF);
    memory_ = std::move(image);
    MarkPages(0, Capacity() / AT45_PAGE_SIZE - 1);
    changedPages_.clear(); // the memory is the image's
    ++generation_;
}

// Hands over the list and leaves it empty, so a page is given again only if it changes again.
// Pages are recorded once per operation and may repeat; sorting first is needed because unique
// removes only neighbouring duplicates.
std::vector<uint32_t> DataFlash::TakeChangedPages()
{
    std::vector<uint32_t> pages = std::exchange(changedPages_, {});
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    return pages;
}
