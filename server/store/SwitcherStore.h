#pragma once
#include "platform/Result.h"
#include "server/store/StoreRecords.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class SqliteStatement;

class ServerStore;
class StoreConnection;

// One switcher's part of the store. Made by ServerStore::Switcher; it lives
// as long as the store, so the switcher's parts may keep a pointer to it.
class SwitcherStore
{
  public:
    SwitcherStore(const SwitcherStore&) = delete;
    SwitcherStore& operator=(const SwitcherStore&) = delete;

    const std::string& Name() const { return name_; }
    // The slot layout of the switcher (BoundSlotLayout): its shows carry it.
    const std::string& Layout() const { return layout_; }

    // The labels as last committed, by slot (the mirror).
    std::array<std::optional<StoredLabel>, 256> Labels() const;
    // One transaction: every value that differs from the committed one is
    // stored with an audit row; an edit is pending, a value from the device
    // is not. What the device holds of a label the store has no row for is
    // taken without an audit row: it changed nothing the server knew. Also
    // the style's change when `style` is given (before, after).
    // Failed (with the database's reason) when nothing could be stored.
    Outcome Commit(const std::vector<LabelValue>& values,
                   const std::optional<std::pair<std::string, std::string>>& style, const ChangeSource& styleSource);
    // The flash holds these labels: pending no more (those whose committed
    // value is still the one given).
    void MarkWritten(const std::vector<SlotLabel>& labels);
    // Every change, in order, in one transaction (the group commit of the
    // edits waiting together); nothing is stored when it fails.
    Outcome CommitAll(const std::vector<StoreChange>& changes);
    // Whether each label is pending, as the flash was found to hold it.
    Outcome SetPending(const std::vector<std::pair<int, bool>>& slots);

    // TSL's last texts of the input `input` (its name). Those of an edit
    // are stored with it (StoreChange::tslTexts); SaveTslTexts stores them
    // in a transaction of their own.
    std::vector<TslKeptText> TslTexts(const std::string& input) const;
    Outcome SaveTslTexts(const std::vector<TslKeptText>& texts);

    std::vector<AuditEntry> Audit(const AuditQuery& query) const;

    // The history: a write ended ("done" or "failed").
    int64_t RecordWrite(const WriteRecord& write);
    // The newest first; `beforeId` 0 from the newest.
    std::vector<WriteRecord> Writes(int64_t beforeId, int limit) const;
    std::optional<WriteRecord> Write(int64_t id) const;

    std::vector<Show> Shows() const; // its own, without their labels, by name
    std::optional<Show> FindShow(int64_t id) const;
    // A show this switcher may recall: its own, or another switcher's saved
    // on the same slot layout. NotFound: there is no such show; Conflict:
    // it is of another layout.
    Result<Show> FindRecallable(int64_t id) const;
    // Every show it may recall, by switcher and name, without their labels.
    std::vector<Show> RecallableShows() const;
    // The new show's id. Conflict: a name it uses already (names are the
    // switcher's own); Failed: the database failed.
    Result<int64_t> SaveShow(const Show& show);
    // NotFound: it has no such show; else as SaveShow.
    Outcome UpdateShow(const Show& show);
    bool DeleteShow(int64_t id);

  private:
    friend class ServerStore;
    SwitcherStore(StoreConnection& connection, std::string name, std::string layout);
    // With the store's lock: the switcher's row (made when missing) and its labels.
    bool Load(std::string& why);
    // `keep` (KeepTslTextSql) reset and bound to `text` of this switcher.
    SqliteStatement& BindTslText(SqliteStatement& keep, const TslKeptText& text) const;
    // With the store's lock: the shows (without their labels) where
    // `condition` holds, ?1 this switcher's id, ?2 its layout.
    std::vector<Show> ShowsWhere(const char* condition) const;

    StoreConnection& connection_;
    const std::string name_;
    const std::string layout_;
    int64_t id_ = 0;
    std::array<std::optional<StoredLabel>, 256> labels_{};
};
