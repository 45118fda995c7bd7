#pragma once
#include "link/CommandLink.h"
#include "link/LinkCounters.h"
#include "link/Protocol.h"
#include "platform/Tick.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class DeviceChannel;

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
//
// A request that goes unanswered for its receive window is followed by a
// status query (which settles a write whose acknowledgement was lost) before
// anything is sent again. A device silent to that query too, or an exchange
// that fails, puts the target in doubt: the device may be restarting, and an
// interface processor that restarts has no target selected, so nothing may
// reach its chip before one is. The exchange fails; the next one selects the
// target first, and is not sent while that selection goes unacknowledged (it
// fails at once, and the next one tries again). A selection counts only when
// acknowledged: a device that has just restarted reports 0 as the number of
// its last packet, which the selection may carry by chance. A restart shorter
// than two receive windows would pass unseen; a processor takes far longer.
//
// A device can also restart while the link says nothing: QuietMs says how
// long the link has gone without an answer, and whoever starts a new piece of
// work after a quiet of QuietLimitMs or more puts the target in doubt first
// (DeviceSession does, before a flow).
class UdpCommandLink final : public CommandLink
{
  public:
    enum class Opening {
        SelectsTarget, // the link's own target selection, as every program starts
        SendsNothing,  // nothing yet: the caller has something to end first
    };
    // Opens a socket of its own (DeviceSocket) on `port` towards
    // `address`:`port` and selects the target (SelectTarget), unless told
    // otherwise.
    UdpCommandLink(const std::string& address, int port, Opening opening = Opening::SelectsTarget);
    // The same over `channel` (not null): one of a SharedDeviceSocket's, whose
    // other devices this link never hears.
    explicit UdpCommandLink(std::unique_ptr<DeviceChannel> channel, Opening opening = Opening::SelectsTarget);
    ~UdpCommandLink() override;
    UdpCommandLink(const UdpCommandLink&) = delete;
    UdpCommandLink& operator=(const UdpCommandLink&) = delete;

    // `params`: 8 bytes or null; bytes 4-5 are always replaced by the target.
    int WriteCommand(int command, const uint8_t* params, const uint8_t* payload, unsigned length) override;
    int WriteAsItIs(int command, const uint8_t* params, const uint8_t* payload, unsigned length) override;
    bool LastWriteMissed() const override { return lastWriteMissed_; }
    // Copies `length` data bytes of the reply into `out`; `out` is untouched
    // on failure.
    int ReadCommand(int command, uint8_t* out, int length) override;
    bool LastReadRepeated() const override { return lastReadRepeated_; }
    uint8_t TargetId() const override { return TargetBoardId; }
    uint8_t TargetValue() const override { return TargetBoardValue; }
    // A sleep on the monotonic clock.
    void Pause(int ms) override;

    // False when no socket could be made: every exchange then fails at once.
    bool IsOpen() const;
    const LinkCounters& Counters() const { return counters_; }
    // The reply mode the device gave in its last acknowledgement (0..3).
    unsigned ReplyMode() const { return replyMode_; }

    // 1: the device has the last packet; 0: it has not; -1: no answer
    // within StatusLimitMs.
    int QueryLastSequence();
    // Selects the interface processor's own board, the flash's target: id 1,
    // value 0. Only its acknowledgement counts (it is sent again when the
    // status query answers instead), and it ends a doubt about the target.
    int SelectTarget() override;
    // Since an exchange went unanswered (or PutTargetInDoubt), until a
    // selection is acknowledged.
    bool TargetInDoubt() const override { return targetInDoubt_; }
    void PutTargetInDoubt() { targetInDoubt_ = true; }
    // Milliseconds since the device last answered anything (an
    // acknowledgement, a read's reply, a status reply), or since the link was
    // made when it has not answered yet.
    uint32_t QuietMs() const { return TicksSince(lastAnswer_); }
    // The memory command after every read-back and write of the labels:
    // command 131, value 0, one payload byte 0.
    int SendMemWrite();
    // True once the device has echoed the request's number in two replies in
    // a row; false while that is unknown, and for good after two replies in a
    // row without it.
    bool EchoesSequence() const { return echo_ == SequenceEcho::Seen; }
    // Forgets what the link learnt of the device (whether it echoes the
    // sequence number, its reply mode, the last read's reply): the device that
    // answers next may be another one, or the same one started again.
    void ForgetDevice();
    // From now on every exchange fails at once, from any thread: the program
    // stops and a write that runs must end.
    void Abandon() { abandoned_ = true; }

    static constexpr uint8_t TargetBoardId = 1;
    static constexpr uint8_t TargetBoardValue = 0;
    static constexpr uint32_t ReadLimitMs = 500;   // a read re-sends until this passes
    static constexpr uint32_t StatusLimitMs = 500; // QueryLastSequence polls until this passes
    static constexpr int PollPauseMs = 10;         // between two polls of one exchange
    static constexpr int MaxSendings = 2;          // a write goes out at most twice
    // An interface processor that restarts is gone for longer than this (it
    // boots; the device program is stopped and started): a link that has
    // heard from the device less than this long ago cannot have missed a
    // restart.
    static constexpr uint32_t QuietLimitMs = 100;
    // Replies in a row that must carry their request's number before a reply
    // with another one is taken for someone else's: one could be chance. As
    // many in a row without it say the device does not echo: one could be a
    // late datagram of another exchange.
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

    // The exchanges themselves, without the doubt about the target.
    int SendWrite(int command, const uint8_t* params, const uint8_t* payload, unsigned length,
                  bool settledByStatus = true);
    int SendRead(int command, uint8_t* out, int length);
    // One status query and its receive window: false when unanswered, else
    // the number of the last packet the device has in `last`.
    bool AskLastSequence(uint8_t& last);
    void AdvanceSequence();
    int FailWrite();
    int FailRead();
    bool SequenceMatches(const uint8_t* reply) const;
    void NoteEcho(const uint8_t* reply);
    void DropQueued();
    void Dropped(const uint8_t* datagram, int length);
    template <typename Match> int ReceiveMatching(uint8_t* reply, Match match);

    bool Unusable() const { return !IsOpen() || abandoned_; }

    std::unique_ptr<DeviceChannel> socket_; // a socket of its own, or its channel of a shared one
    std::atomic<bool> abandoned_{false};
    uint8_t sequence_ = 0;
    unsigned replyMode_ = 0;
    SequenceEcho echo_ = SequenceEcho::Unknown;
    int echoes_ = 0; // replies in a row that carried their request's number
    int misses_ = 0; // replies in a row that did not
    ReadReply lastRead_;
    bool lastReadRepeated_ = false;
    bool targetInDoubt_ = false;
    bool lastWriteMissed_ = false;
    uint32_t lastAnswer_ = 0; // tick of the device's last answer
    LinkCounters counters_;
};
