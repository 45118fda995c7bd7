#pragma once
#include "link/CommandLink.h"
#include "link/Protocol.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class DeviceSocket;
class UdpCommandLink;

// The link of the program while it lives, for callers that need it; the flash
// engine and the memory command are given their link instead.
extern UdpCommandLink* ITF_Instance;

// A row of the board table: a board's id and the value that goes with it.
struct BoardEntry {
    char Name[32] = {};
    int32_t Id = 0;
    int32_t Value = 0;
};
inline constexpr int BoardCount = 26;

// Buffer holders that come with the link. Nothing in the program uses them
// beyond building and destroying them with the link.
class KV_RBF_CYCLE
{
  public:
    ~KV_RBF_CYCLE() { delete[] Data; }
    uint8_t* Data = nullptr;
};

class KV_RBF
{
  public:
    explicit KV_RBF(uint8_t targetId) { Record[0] = targetId; }
    uint8_t Record[16] = {};
    uint32_t Field = 0;
    KV_RBF_CYCLE Cycle;
};

class KV_FLASH_CYCLE
{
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

class KV_FLASH
{
  public:
    uint32_t Field = 0;
    KV_FLASH_CYCLE Cycle;
};

// Memory commands (130, 131) sent through the link.
class KV_MEM
{
  public:
    explicit KV_MEM(CommandLink& link) : Work(new uint8_t[WorkSize]()), link_(link) {}
    ~KV_MEM() { delete[] Work; }
    KV_MEM(const KV_MEM&) = delete;
    KV_MEM& operator=(const KV_MEM&) = delete;

    // Parameter block [1, 0, value lo, value hi, 0...]; command 130 is
    // followed by the link's 4 ms pause. Returns the write's result.
    int SendMemCommand(int command, const uint8_t* payload, uint16_t value, unsigned length);

    static constexpr size_t WorkSize = 1408;
    static constexpr int MemWriteWaitPauseMs = 4;
    uint8_t* Work;

  private:
    CommandLink& link_;
};

// The connection to the switcher's interface processor: numbered commands in
// UDP datagrams, writes acknowledged or settled by a status query, reads
// answered with replies of an exact length. Results: 1 success, 0 failure.
//
// A datagram answers only the exchange it was waited for in: whatever is
// queued before an exchange's first request and before each status query is
// read and dropped, and inside a receive window a datagram that does not
// match is dropped while the wait goes on. Once the device has echoed the
// request's sequence number in its replies, a reply with another number does
// not match either.
class UdpCommandLink final : public CommandLink
{
  public:
    // Calibrates the delay (about 500 ms; not with `LinkTiming::Clock`),
    // opens the socket on `port` towards `address`:`port`, builds the
    // companions and selects board 0.
    UdpCommandLink(const std::string& address, int port, LinkTiming timing = LinkTiming::Calibrated);
    ~UdpCommandLink() override;
    UdpCommandLink(const UdpCommandLink&) = delete;
    UdpCommandLink& operator=(const UdpCommandLink&) = delete;

    // `params`: 8 bytes or null; bytes 4-5 are always replaced by the target.
    int WriteCommand(int command, const uint8_t* params, const uint8_t* payload, unsigned length) override;
    // Copies `length` data bytes of the reply into `out`; `out` is untouched
    // on failure.
    int ReadCommand(int command, uint8_t* out, int length) override;
    bool LastReadRepeated() const override { return lastReadRepeated_; }
    uint8_t TargetId() const override { return targetId_; }
    uint8_t TargetValue() const override { return targetValue_; }
    void Pause(int ms) override;

    // 1: the device has the last packet; 0: it has not; -1: no answer.
    int QueryLastSequence();
    int SelectTarget(uint8_t board);
    int FindBoard(int id) const;
    void FillBoardTable();
    // The memory command after every read-back and write of the labels:
    // command 131, value 0, one payload byte 0.
    int SendMemWrite();
    // True once the device has echoed the request's number in two replies in
    // a row; false while that is unknown and for good after a reply without it.
    bool EchoesSequence() const { return echo_ == SequenceEcho::Seen; }
    // Forgets what the link learnt of the device (whether it echoes the
    // sequence number, its reply mode, the last read's reply): the device that
    // answers next may be another one, or the same one started again.
    void ForgetDevice();
    // From now on every exchange fails at once, from any thread: the program
    // stops and a write that runs must end.
    void Abandon() { abandoned_ = true; }

    uint32_t WriteFailures = 0;
    uint32_t ReadFailures = 0;
    uint32_t RecoveredWrites = 0;
    uint32_t DroppedDatagrams = 0; // stale or not matching, read and dropped
    uint32_t ResentReads = 0;      // read requests sent again within their exchange
    int ExchangeFailed = 1;
    KV_RBF* Rbf = nullptr;
    KV_FLASH* Flash = nullptr;
    KV_MEM* Mem = nullptr;
    uint32_t Reply136Extra = 0;
    BoardEntry Boards[BoardCount];
    uint32_t ReplyMode = 0;
    DeviceSocket* Socket = nullptr;
    int NoLink = 0;
    uint8_t Sequence = 0;
    const LinkTiming Timing;

    static constexpr uint32_t ReadLimitMs = 500;   // a read re-sends until this passes
    static constexpr uint32_t StatusLimitMs = 500; // the status query polls until this passes
    static constexpr int PollPauseMs = 10;         // between two polls of one exchange
    static constexpr int MaxSendings = 2;          // a write goes out at most twice
    // Replies in a row that must carry their request's number before a reply
    // with another one is taken for someone else's: one could be chance.
    static constexpr int EchoesToTrust = 2;
    // Datagrams one drain reads at most; far more than a socket queues.
    static constexpr int MaxQueuedDrops = 4096;

  private:
    enum class SequenceEcho { Unknown, Seen, Absent };
    // What identifies a read's reply: the command byte, the exact length and
    // the number of the request.
    struct ReadReply {
        uint8_t command = 0;
        size_t length = 0;
        uint8_t sequence = 0;
    };

    void OpenLink(const std::string& address, int port);
    void CloseLink();
    void AdvanceSequence();
    int FailWrite();
    int FailRead();
    bool SequenceMatches(const uint8_t* reply) const;
    void NoteEcho(const uint8_t* reply);
    void DropQueued();
    void Dropped(const uint8_t* datagram, int length);
    template <typename Match> int ReceiveMatching(uint8_t* reply, Match match);

    bool Unusable() const { return NoLink || abandoned_; }

    std::atomic<bool> abandoned_{false};
    uint8_t targetId_ = 1;
    uint8_t targetValue_ = 0;
    SequenceEcho echo_ = SequenceEcho::Unknown;
    int echoes_ = 0;
    ReadReply lastRead_;
    bool lastReadRepeated_ = false;
};
