#pragma once
#include "flash/ChipTable.h"
#include "flash/WearObserver.h"

#include <cstdint>

class CommandLink;

// The serial flash engine: AT45DB DataFlash operations carried over the
// device link as register writes (the command descriptor), bit-serial data
// and a release write. It speaks only WriteCommand and ReadCommand of the
// link it is given.
//
// It never reports success over wrong data: a chip read (identification,
// status, page) whose request had to be sent again, or whose reply came
// twice, may carry bits the chip clocked for another request, so the whole
// operation starts again from its descriptor, at most MaxChipReadAttempts
// times; a status read that failed never counts as ready.
//
// It never commands a chip that may still be busy or selected. It knows
// what it may have left: a chip command open (a descriptor that may have
// reached the device, no acknowledged release since) and an erase, program
// or rewrite that may still run (sent, no ready status since). Before a
// descriptor:
// - with the target in doubt (the device may have restarted, or not), the
//   command it may have left open is ended first with a release sent as it
//   is, then the target is selected: a selection never comes while the chip
//   is selected, and a restarted device, which has nothing open, takes the
//   release as nothing;
// - any command but the status read waits until the chip reads ready, within
//   the chip's longest busy time; a chip still busy then is not commanded.
// After an erase, a program or a rewrite it lets the chip's typical time for
// it pass (the chip table), then reads the status every tenth of that time
// (in whole milliseconds, at least 1), until ready or ReadyLimitMs: a status
// read before the typical time only costs an exchange, and one every tenth of
// it finds a chip that takes longer at most that late, in ten polls more for
// a chip twice as slow (the datasheets' worst cases are within about twice the
// typical times), where polls without a pause were hundreds.

// Chip opcodes (512-byte page mode).
inline constexpr uint8_t OP_READ_ID = 0x9F;         // manufacturer and device id
inline constexpr uint8_t OP_READ_STATUS = 0xD7;     // status register read
inline constexpr uint8_t OP_BLOCK_ERASE = 0x50;     // 4096-byte block to 0xFF
inline constexpr uint8_t OP_PAGE_ERASE = 0x81;      // one 512-byte page to 0xFF
inline constexpr uint8_t OP_BUFFER1_WRITE = 0x84;   // buffer 1 write at a byte offset
inline constexpr uint8_t OP_BUFFER1_PROGRAM = 0x88; // buffer 1 to main memory page program without erase
inline constexpr uint8_t OP_PAGE_READ = 0xD2;       // main memory page read
// Auto page rewrite: the chip reads the page into a buffer, erases it and
// programs it back, all by itself; only the command crosses the network.
inline constexpr uint8_t OP_AUTO_REWRITE_BUFFER1 = 0x58;
inline constexpr uint8_t OP_AUTO_REWRITE_BUFFER2 = 0x59; // the same through buffer 2 (the engine uses buffer 1)

// Status bits kept for the ready test: ready (7), density code (5-2) and page
// size (0); the compare result (6) and the protection bit (1) are dropped.
inline constexpr uint8_t STATUS_MASK = 0xBD;

// The register block of command 128 and the descriptor inside it.
inline constexpr int RegisterPayloadSize = 51;
inline constexpr int DescriptorSize = 19;
inline constexpr int DescriptorOffset = 32;
inline constexpr uint8_t DESCRIPTOR_START = 0x5A;
inline constexpr uint8_t DESCRIPTOR_END = 0xA5;
// Descriptor bytes.
inline constexpr int D_START = 0, D_CHANNEL = 1, D_LENGTH = 2, D_OPCODE = 3, D_ADDR_HI = 4, D_ADDR_MID = 5,
                     D_ADDR_LO = 6, D_FLAG = 7, D_END = 8;

// Attempts of one chip read before it fails: a repeat now and then is the
// link's, three in a row is a link not worth reading through.
inline constexpr int MaxChipReadAttempts = 3;

// A page's data on the wire: bit-serial chunks.
inline constexpr int ChunkDataBytes = 128;                // data bytes per bit-serial chunk
inline constexpr int ChunkWireBytes = ChunkDataBytes * 8; // 1024 wire bytes, one bit each
inline constexpr int ChunksPerPage = ChipPageSize / ChunkDataBytes;
inline constexpr int PageWireBytes = ChipPageSize * 8; // 4096

// How long a chip may take to become ready after an erase or a program.
inline constexpr uint32_t ReadyLimitMs = CommonChip.maxBusyMs;
// Status reads per typical busy time once it has passed, and the shortest
// pause between two.
inline constexpr int ReadyPollsPerTypical = 10;
inline constexpr int ShortestReadyPauseMs = 1;

class DataFlashEngine
{
  public:
    explicit DataFlashEngine(CommandLink& link);
    ~DataFlashEngine();
    DataFlashEngine(const DataFlashEngine&) = delete;
    DataFlashEngine& operator=(const DataFlashEngine&) = delete;

    bool SendDescriptor(int channel, uint8_t opcode, uint8_t length, int32_t address, uint8_t flag);
    bool ReleaseBus();
    // The 16-bit id; 0 when the chip could not be read.
    uint16_t IdentifyChip(int channel);
    // The masked status, or 0 when it could not be read.
    uint8_t ReadStatus(int channel);
    // False when the status could not be read; `status` is then untouched.
    bool ReadStatus(int channel, uint8_t& status);
    // The erases and the program: false when the device did not take the
    // command, or the chip did not report ready within ReadyLimitMs.
    bool EraseBlock(int channel, int32_t block);
    bool ErasePage(int channel, int32_t address); // the 512-byte page at byte address `address`
    bool ProgramPage(int channel, int32_t address, const uint8_t* data);
    bool ReadPage(int channel, int32_t address, uint8_t* out);
    // The chip's auto page rewrite of the page at byte address `address`
    // (through buffer 1): the page keeps its content and counts as
    // rewritten; false as for an erase.
    bool RewritePage(int channel, int32_t address);

    // Every erase, program and rewrite is counted in `wear` (none: nothing
    // is counted), and a page about to pass its sector's disturb limit is
    // rewritten before the operation that would take it there.
    void SetWear(WearObserver* wear) { wear_ = wear; }
    WearObserver* Wear() const { return wear_; }

    // The busy times the engine lets pass after each operation before its
    // first status read: the chip table's (TypicalBusyTimes) unless told
    // otherwise (a simulated chip that is never busy, in tests).
    void SetTypicalTimes(const BusyTimes& times) { typical_ = times; }
    const BusyTimes& TypicalTimes() const { return typical_; }

    // Whether this engine may have left a chip command open, or an
    // operation running.
    bool CommandMayBeOpen() const { return commandOpen_; }
    bool MayBeBusy() const { return busyPending_; }
    bool Settled() const { return !commandOpen_ && !busyPending_; }
    // The chip as another program may have left it (one that was killed):
    // a command open, an operation running.
    void TakeOverFromAnother() { commandOpen_ = busyPending_ = true; }
    // Ends the command this engine may have left open: a release, sent as it
    // is (no target selection first). True when none was open or the device
    // acknowledged it.
    bool EndOpenCommand();
    // Reads the status until the chip is ready, within its longest busy time
    // (ReadyLimitMs, which every recognised chip shares): true when it was,
    // or when nothing may run.
    bool WaitIdle(int channel);

    int32_t blockCount = 0;
    uint8_t descriptor[DescriptorSize] = {};
    uint16_t readyStatus = 0;
    uint16_t chipId = 0;
    uint32_t lastFlag = 0;
    int32_t payloadSize = RegisterPayloadSize;
    uint8_t* payload;

    uint32_t RestartedOperations = 0; // chip reads started again from their descriptor

  private:
    enum class Attempt { Clean, Again, Failed };

    bool SendPayload(bool release);
    // What comes before a descriptor for `opcode` (see the class): false when
    // it must not be sent.
    bool ReadyFor(int channel, uint8_t opcode);
    // Whether `status` (masked) is the chip's ready status; before a chip is
    // identified, or `idleWillDo` (whether it is busy is all that is asked),
    // whether it has the ready bit.
    bool Ready(uint8_t status, bool idleWillDo) const;
    // The status until ready: after `firstMs`, then every `pauseMs`, within
    // ReadyLimitMs.
    bool WaitReady(int channel, uint32_t firstMs, int pauseMs, bool idleWillDo);
    // A command the chip carries out on its own once deselected (an erase, a
    // program, a rewrite): sent, then waited for, its typical time first.
    bool CommandAndWait(int channel, uint8_t opcode, int32_t address, uint32_t typicalMs);
    bool RewriteOnce(int channel, int32_t page);
    // The pages the wear says are due before an operation on `count` pages
    // from `firstPage`, rewritten; false when a rewrite failed.
    bool RefreshDue(int channel, int32_t firstPage, int32_t count);
    // Runs one chip read until an attempt is clean; false when one failed or
    // none was clean within MaxChipReadAttempts.
    template <typename Once> bool Retried(Once once);
    Attempt ReceiveRegister(int channel, uint8_t opcode, uint8_t flag, uint8_t* wire, int count);
    Attempt ReadChunk(int channel, int32_t address, int chunk, uint8_t* wire);

    CommandLink& link_;
    WearObserver* wear_ = nullptr;
    BusyTimes typical_ = TypicalBusyTimes;
    bool commandOpen_ = false; // a descriptor may have reached the device, no acknowledged release since
    bool busyPending_ = false; // an erase, program or rewrite may run, no ready status since
};
