#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

// An AT45DB serial DataFlash in its 512-byte page mode, as the interface
// processor sees it behind one chip select: command bytes clocked in while
// the chip is selected, data bits in or out after them, and erase and page
// program starting when the chip is deselected. The model follows the real
// part closely enough that a wrong driver shows up as wrong data: programming
// only clears bits, a busy chip ignores commands, the status register carries
// the density code and the page-size bit. Addresses are 24-bit byte
// addresses, a page is 512 bytes and a block 8 pages.

enum class ChipModel { AT45DB321, AT45DB161, UnknownId, None };

// The public command set that the emulation answers.
inline constexpr uint8_t AT45_READ_ID = 0x9F;         // manufacturer id, device id, two more bytes
inline constexpr uint8_t AT45_STATUS = 0xD7;          // status register, repeated while selected
inline constexpr uint8_t AT45_BLOCK_ERASE = 0x50;     // 8 pages (4096 bytes) to 0xFF
inline constexpr uint8_t AT45_PAGE_ERASE = 0x81;      // one page (512 bytes) to 0xFF
inline constexpr uint8_t AT45_BUFFER1_WRITE = 0x84;   // into the 512-byte SRAM buffer 1
inline constexpr uint8_t AT45_BUFFER1_PROGRAM = 0x88; // buffer 1 into a page, without built-in erase
inline constexpr uint8_t AT45_PAGE_READ = 0xD2;       // main memory page read, 4 don't-care bytes
inline constexpr uint8_t AT45_AUTO_REWRITE_1 = 0x58;  // page into buffer 1, erased, programmed back from it
inline constexpr uint8_t AT45_AUTO_REWRITE_2 = 0x59;  // the same through buffer 2

inline constexpr uint32_t AT45_PAGE_SIZE = 512;
inline constexpr uint32_t AT45_BLOCK_SIZE = 4096;
inline constexpr uint8_t AT45_MANUFACTURER = 0x1F;

// Status register bits.
inline constexpr uint8_t AT45_STATUS_READY = 0x80;
inline constexpr uint8_t AT45_STATUS_COMPARE = 0x40;
inline constexpr uint8_t AT45_STATUS_PROTECT = 0x02;
inline constexpr uint8_t AT45_STATUS_PAGE512 = 0x01;
inline constexpr uint8_t AT45_STATUS_DENSITY_SHIFT = 2; // bits 5-2

// One row per model: what the chip says about itself, how big it is, its
// sectors and what they take.
struct ChipType {
    ChipModel model;
    const char* name;    // as the device's --chip option takes it, in any case
    const char* summary; // a few words for the device's help
    uint8_t deviceId;    // second identification byte
    uint8_t densityCode; // status bits 5-2
    uint32_t capacity;   // bytes
    bool answers;        // false: nothing drives the data line
    // Sectors in pages: sector 0 split into 0a and 0b, then sectors of
    // `sectorPages` each.
    uint32_t sector0aPages;
    uint32_t sector0bPages;
    uint32_t sectorPages;
    // Operations of a sector within which each of its pages must be
    // rewritten, and the erase cycles a page takes.
    uint32_t disturbLimit;
    uint32_t endurance;
};

const ChipType& ChipTypeOf(ChipModel model);
// Every chip the device can play, the default first.
std::span<const ChipType> ChipTypeTable();

// The kinds of protocol fault the device counts. A correct driver causes none.
enum class Violation {
    SerialDataWithoutCommand, // bit-serial data while no chip command is open
    ProgramWithoutErase,      // page program to a page programmed since its last erase
    UnbuildableReply,         // read request whose reply cannot be built
    CommandWhileBusy,         // chip command other than the status read while busy
    CommandWithoutTarget,     // register block or bit-serial data while no target is selected
    DisturbLimit,             // a page not rewritten within its sector's disturb limit of operations
    SelectionWhileSelected,   // a target selection while a chip command is open (the chip still selected)
};
inline constexpr size_t ViolationKinds = 7;
const char* ViolationName(Violation v);

struct ChipSettings {
    ChipModel model = ChipModel::AT45DB321;
    uint8_t unknownId[2]{0x1F, 0x25};     // identification of ChipModel::UnknownId
    bool pageMode528 = false;             // status bit 0 clear
    int densityOverride = -1;             // 0..15 replaces the density code
    uint8_t extraStatusBits = 0;          // compare and/or protect bits (0x40, 0x02)
    unsigned eraseBusyMs = 45;            // typical block erase time
    unsigned pageEraseBusyMs = 15;        // typical page erase time
    unsigned programBusyMs = 3;           // typical buffer-to-page program time
    unsigned rewriteBusyMs = 17;          // typical page erase and program time (auto page rewrite)
    uint32_t disturbLimit = 0;            // 0: the chip's
    std::set<int> stuckEraseBlocks;       // block numbers whose erase never finishes
    std::set<uint32_t> stuckProgramPages; // page addresses whose program never finishes
    std::set<uint32_t> deafPages;         // page addresses that keep their bits when programmed (an auto
                                          // rewrite's program too, which leaves them erased)
    std::set<uint32_t> blankRewritePages; // page addresses whose auto rewrite erases them and programs nothing
                                          // back: they read erased after it, and take a page program as usual
    bool ignorePageErase = false;         // a part that takes 0x81 as an unknown command
};

struct ChipCounters {
    std::map<uint8_t, uint64_t> opcodes; // every selection with at least one command byte
    uint64_t erases = 0;                 // block erases
    uint64_t pageErases = 0;
    uint64_t programs = 0;
    uint64_t pageReads = 0;
    uint64_t bufferWrites = 0;
    uint64_t ignoredWhileBusy = 0;
    uint64_t unknownOpcodes = 0;
    uint64_t rewrites = 0; // auto page rewrites (0x58 and 0x59)

    // What the disturb limit and the endurance count (as the flash engine's
    // wear ledger does): a page erase, a program and an auto rewrite are one
    // operation in their page's sector, a block erase one per page; every
    // operation adds one to each page of its sector, and a program or an
    // auto rewrite sets its own page's count to 0. A page erase, each page of
    // a block erase and an auto rewrite are an erase cycle of the page.
    std::vector<uint64_t> operationsBySector;
    std::vector<uint32_t> erasesByPage;
    std::vector<uint32_t> sinceRewriteByPage;
    std::vector<uint32_t> mostSinceRewriteByPage; // the highest that count has been
};

class DataFlash
{
  public:
    using Clock = std::chrono::steady_clock;
    using LogFn = std::function<void(const std::string&)>;
    using ViolationFn = std::function<void(Violation, const std::string&)>;

    explicit DataFlash(ChipSettings settings);

    void SetLog(LogFn log) { log_ = std::move(log); }
    void SetViolationHandler(ViolationFn fn) { violation_ = std::move(fn); }

    const ChipType& Type() const { return *type_; }
    uint32_t Capacity() const { return type_->capacity; }
    uint32_t DisturbLimit() const { return settings_.disturbLimit ? settings_.disturbLimit : type_->disturbLimit; }
    // The sector of a page (0: 0a, 1: 0b, 2: sector 1, ...), its first page and its size.
    uint32_t SectorOf(uint32_t page) const;
    uint32_t SectorFirstPage(uint32_t sector) const;
    uint32_t SectorPages(uint32_t sector) const;

    // Chip select low with `count` command bytes (opcode, address msb first,
    // don't-care bytes) clocked in.
    void Select(const uint8_t* command, size_t count);
    // Chip select high: a pending erase or page program starts now.
    void Deselect();
    bool Selected() const { return selected_; }
    uint8_t Opcode() const { return opcode_; }
    uint32_t Address() const { return address_; }

    // Bit-serial data after the command bytes; bit 0 of each byte is the bit.
    void ClockIn(const uint8_t* bits, size_t count);
    void ClockOut(uint8_t* bits, size_t count);

    bool Busy() const;
    uint8_t Status() const;

    // Direct access for tests and tools: no timing, no checks.
    std::vector<uint8_t> Read(uint32_t address, size_t length) const;
    // Writes bytes as they are; touched pages count as programmed unless all 0xFF.
    void Write(uint32_t address, const std::vector<uint8_t>& bytes);
    void Fill(const std::function<uint8_t(uint32_t)>& valueAt);
    const std::vector<uint8_t>& Memory() const { return memory_; }
    // Takes a whole image (Capacity() bytes); all-0xFF pages count as erased.
    void Load(std::vector<uint8_t> image);

    // Grows with every change of the memory array.
    uint64_t Generation() const { return generation_; }
    // The pages whose bytes changed since the last call (or the load), in
    // ascending order: what a copy of the memory must take to stay equal.
    std::vector<uint32_t> TakeChangedPages();
    const ChipCounters& Counters() const { return counters_; }
    bool PageProgrammed(uint32_t address) const { return programmed_[(address & (Capacity() - 1)) / AT45_PAGE_SIZE]; }

  private:
    void Log(const std::string& line) const
    {
        if (log_)
            log_(line);
    }
    void Report(Violation v, const std::string& what);
    void Erase(uint32_t first, uint32_t length); // bytes to 0xFF, their pages erased
    void StartBusy(unsigned ms, bool stuck);
    void MarkPages(uint32_t first, uint32_t last);
    // One operation on each of `count` pages from `first`; `rewritten`: the
    // first page was programmed or rewritten; `erased`: each is an erase cycle.
    void CountOperation(uint32_t first, uint32_t count, bool rewritten, bool erased);
    uint8_t OutputBit();

    ChipSettings settings_;
    const ChipType* type_;
    std::array<uint8_t, 2> id_{};
    std::vector<uint8_t> memory_;
    std::vector<bool> programmed_; // per page: programmed since its last erase
    std::array<uint8_t, AT45_PAGE_SIZE> buffer1_{};
    std::array<uint8_t, AT45_PAGE_SIZE> buffer2_{};

    bool selected_ = false;
    bool ignored_ = false; // the selection's command is not executed
    uint8_t opcode_ = 0;
    uint32_t address_ = 0; // 24-bit address of the command bytes
    size_t commandBytes_ = 0;
    uint64_t bitsOut_ = 0;   // data bits clocked out since selection
    uint64_t dummyBits_ = 0; // don't-care clocks before page data
    uint32_t bufferOffset_ = 0;
    uint8_t inByte_ = 0;
    unsigned inBits_ = 0;
    uint8_t outByte_ = 0;

    Clock::time_point busyUntil_{};
    bool stuck_ = false;
    uint64_t generation_ = 0;
    std::vector<uint32_t> changedPages_; // since TakeChangedPages, in the order of the changes
    ChipCounters counters_;
    LogFn log_;
    ViolationFn violation_;
};
