#pragma once
#include "link/Protocol.h"

#include <cstdint>
#include <memory>
#include <string>

class TUDPSocket;
class KW_RBF;
class ITF_KV;

// The one link of the program; the flash engine and the memory command reach
// it through this pointer.
extern ITF_KV* ITF_Instance;

// A row of the board table: a board's id and the value that goes with it.
struct BoardEntry {
    char Name[32] = {};
    int32_t Id = 0;
    int32_t Value = 0;
};
inline constexpr int BoardCount = 26;

// Buffer holders that come with the link. Nothing in the program uses them
// beyond building and destroying them with the link.
class KV_RBF_CYCLE {
public:
    ~KV_RBF_CYCLE() { delete[] Data; }
    uint8_t* Data = nullptr;
};

class KV_RBF {
public:
    KV_RBF(); // reads TargetId through ITF_Instance
    uint8_t Record[16] = {};
    uint32_t Field = 0;
    KV_RBF_CYCLE Cycle;
};

class KV_FLASH_CYCLE {
public:
    KV_FLASH_CYCLE() : Work(new uint8_t[PacketBufferSize]()) {}
    ~KV_FLASH_CYCLE()
    {
        delete[] Data;
        delete[] Work;
    }
    KV_FLASH_CYCLE(const KV_FLASH_CYCLE&) = delete;
    KV_FLASH_CYCLE& operator=(const KV_FLASH_CYCLE&) = delete;
    uint8_t* Data = nullptr;
    uint8_t* Work;
};

class KV_FLASH {
public:
    uint32_t Field = 0;
    KV_FLASH_CYCLE Cycle;
};

// Memory commands (130, 131) sent through the link.
class KV_MEM {
public:
    KV_MEM() : Work(new uint8_t[WorkSize]()) {}
    ~KV_MEM() { delete[] Work; }
    KV_MEM(const KV_MEM&) = delete;
    KV_MEM& operator=(const KV_MEM&) = delete;

    // Parameter block [1, 0, value lo, value hi, 0...]; command 130 is
    // followed by a 4 ms pause. Returns the write's result.
    int SendMemCommand(int command, const uint8_t* payload, uint16_t value, unsigned length);

    static constexpr size_t WorkSize = 1408;
    static constexpr int MemWriteWaitPauseMs = 4;
    uint8_t* Work;
};

// The connection to the switcher's interface processor: numbered commands in
// UDP datagrams, writes acknowledged or settled by a status query, reads
// answered with replies of an exact length. Results: 1 success, 0 failure.
class ITF_KV {
public:
    // Calibrates the delay (about 500 ms), opens the socket on `port` towards
    // `address`:`port`, builds the companions and selects board 0.
    ITF_KV(const std::string& address, int port);
    ~ITF_KV();
    ITF_KV(const ITF_KV&) = delete;
    ITF_KV& operator=(const ITF_KV&) = delete;

    // `params`: 8 bytes or null; bytes 4-5 are always replaced by the target.
    int WriteCommand(int command, const uint8_t* params, const uint8_t* payload, unsigned length);
    // Copies `length` data bytes of the reply into `out`; `out` is untouched
    // on failure.
    int ReadCommand(int command, uint8_t* out, int length);
    // 1: the device has the last packet; 0: it has not; -1: no answer.
    int QueryLastSequence();
    int SelectTarget(uint8_t board);
    int FindBoard(int id) const;
    void FillBoardTable();

    uint32_t WriteFailures = 0;
    uint32_t ReadFailures = 0;
    uint32_t RecoveredWrites = 0;
    int ExchangeFailed = 1;
    KV_RBF* Rbf = nullptr;
    KW_RBF* FlashEngine = nullptr;
    KV_FLASH* Flash = nullptr;
    KV_MEM* Mem = nullptr;
    uint8_t TargetId = 1;
    uint8_t TargetValue = 0;
    uint32_t Reply136Extra = 0;
    BoardEntry Boards[BoardCount];
    uint32_t ReplyMode = 0;
    TUDPSocket* Socket = nullptr;
    int NoLink = 0;
    uint8_t Sequence = 0;

    static constexpr uint32_t ReadLimitMs = 500;   // a read re-sends until this passes
    static constexpr uint32_t StatusLimitMs = 500; // the status query polls until this passes
    static constexpr int PollPauseMs = 10;         // between two polls of one exchange
    static constexpr int MaxSendings = 2;          // a write goes out at most twice

private:
    void OpenLink(const std::string& address, int port);
    void CloseLink();
    void AdvanceSequence();
    int FailWrite();
    int FailRead();
};

// The memory command sent after every read-back and write of the labels:
// command 131, value 0, one payload byte 0. Its result is not consulted.
void SendMemWrite();
