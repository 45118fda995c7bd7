/*
 * Keeps one switcher's rows in the SQLite database: labels with their audit trail, TSL texts,
 * write history and shows. Label edits go through CommitAll, which works on a copy of labels_
 * inside one transaction and puts it in place only after the commit, so Labels can answer from
 * memory. Load sets id_, which ties the queries to this switcher's rows, so it has to succeed
 * first. Public calls that touch the database take the shared connection's mutex; the private
 * helpers count on it being held.
 */
#include "server/store/SwitcherStore.h"

#include "server/store/StoreConnection.h"
#include "server/store/StoreSchema.h"

#include <sqlite3.h>

SwitcherStore::SwitcherStore(StoreConnection& connection, std::string name, std::string layout)
    : connection_(connection), name_(std::move(name)), layout_(std::move(layout))
{
}

// Finds the switcher's row by name, inserts one when there is none, then rebuilds labels_ from the
// table. It takes no lock itself, so SetPending can call it under the mutex to refresh the mirror.
bool SwitcherStore::Load(std::string& why)
{
    SqliteConnection& db = connection_.db;
    {
        SqliteStatement row(db, "SELECT id FROM switchers WHERE name = ?1");
        if (row.Bind(1, name_).Step())
            id_ = row.Int(0);
        else
            id_ = 0;
    }
    // 0 stands for no row yet; id_ is set only once the insert is committed, so a failure leaves
    // it 0.
    if (!id_) {
        StoreTransaction change(connection_);
        SqliteStatement insert(db, "INSERT INTO switchers(name) VALUES(?1)");
        if (!change.Began() || !insert.Bind(1, name_).Run() || !change.Commit(why)) {
            why = "the switcher \"" + name_ + "\" cannot be kept: " + (why.empty() ? db.Error() : why);
            return false;
        }
        id_ = db.LastInsertId();
    }
    // Emptied first, so that on a reload a slot without a row does not keep its old label.
    labels_ = {};
    SqliteStatement rows(db, "SELECT slot, text, colour, pending FROM labels WHERE switcher = ?1");
    rows.Bind(1, id_);
    while (rows.Step()) {
        const int64_t slot = rows.Int(0);
        // The slot read from the table indexes an array of 256: 0 to 255 are taken, a row with any
        // other slot is passed over.
        if (slot >= 0 && slot < int64_t(labels_.size()))
            labels_[size_t(slot)] = StoredLabel{rows.Text(1), uint32_t(rows.Int(2)), rows.Int(3) != 0};
    }
    return true;
}

// Gives a copy made under the lock, so the caller can go on reading it while a later commit
// replaces labels_.
std::array<std::optional<StoredLabel>, 256> SwitcherStore::Labels() const
{
    std::lock_guard lock(connection_.mutex);
    return labels_;
}

Outcome SwitcherStore::Commit(const std::vector<LabelValue>& values,
                              const std::optional<std::pair<std::string, std::string>>& style,
                              const ChangeSource& styleSource)
{
    return CommitAll({StoreChange{values, style, styleSource, {}}});
}

// Sends the labels as the `written` part of a change without values, so only pending flags can
// change and no audit row is made. The outcome is dropped: after a failed commit labels_ still
// shows them pending.
void SwitcherStore::MarkWritten(const std::vector<SlotLabel>& labels)
{
    // Not stored: the flash is known to hold them from the next read on.
    static_cast<void>(CommitAll({StoreChange{{}, std::nullopt, {}, labels}}));
}

namespace
{
// TSL's last text of a display, for a slot (?1 switcher, ?2 input, ?3 display, ?4 slot, ?5 text).
constexpr const char* KeepTslTextSql =
    "INSERT INTO tsl_texts(switcher, input, display, slot, text) VALUES(?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(switcher, input, display, slot) DO UPDATE SET text = ?5";
} // namespace

// Applies the changes to the tables and to a copy of the mirror side by side. Within a change the
// values come first, then the style, the written marks and the TSL texts, so an edit that is also
// marked written in the same change ends up not pending.
Outcome SwitcherStore::CommitAll(const std::vector<StoreChange>& changes)
{
    std::lock_guard lock(connection_.mutex);
    SqliteConnection& db = connection_.db;
    if (!db.IsOpen())
        return {}; // a server without a database (in-process tests that ask for none)
    const int64_t now = connection_.Now();
    StoreTransaction transaction(connection_);
    SqliteStatement upsert(db, "INSERT INTO labels(switcher, slot, text, colour, pending) VALUES(?5, ?1, ?2, ?3, ?4) "
                               "ON CONFLICT(switcher, slot) DO UPDATE SET text = ?2, colour = ?3, pending = ?4");
    SqliteStatement audit(db, "INSERT INTO audit(switcher, time, retention, slot, before_text, before_colour, "
                              "after_text, after_colour, origin, client, token) "
                              "VALUES(?10, ?1, ?11, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    SqliteStatement clear(db, "UPDATE labels SET pending = 0 WHERE switcher = ?2 AND slot = ?1");
    SqliteStatement keep(db, KeepTslTextSql);
    // The working copy: labels_ stays as committed until the end, so a failure leaves nothing to
    // undo in memory.
    auto mirror = labels_;
    bool ok = transaction.Began() && upsert.Ok() && audit.Ok() && clear.Ok() && keep.Ok();
    // Every entry of one transaction has the same reading of the clock.
    std::optional<int64_t> reading;
    // Stamp moves the retention clock, so it is called at most once, for the first audit entry; a
    // batch that makes no entry leaves the clock unread.
    const auto stamp = [&] { return reading ? *reading : *(reading = transaction.Stamp(now)); };
    // In order: each change is compared with the labels as the ones before
    // it left them, so the audit keeps the order of the edits.
    for (const StoreChange& change : changes) {
        for (const LabelValue& value : change.values) {
            if (!ok || value.slot < 0 || value.slot >= int(mirror.size()))
                break;
            std::optional<StoredLabel>& held = mirror[size_t(value.slot)];
            const bool same = held && held->text == value.text && held->colour == value.colour;
            // A device value is not pending, a differing edit is, and an equal edit keeps the flag
            // it finds. With "CAM 1" held and pending, the same edit again is skipped below, while
            // the same value from the device clears the flag: the row is stored, without an audit
            // entry.
            const bool pending = value.fromDevice ? false : (same ? held->pending : true);
            if (same && held->pending == pending)
                continue;
            upsert.Reset();
            ok = upsert.Bind(1, int64_t(value.slot))
                     .Bind(2, value.text)
                     .Bind(3, int64_t(value.colour))
                     .Bind(4, int64_t(pending))
                     .Bind(5, id_)
                     .Run();
            // An audit entry is a change of what the server knew: what the
            // device holds of a label it had no value of is learnt, not
            // changed (the placeholders a first write put there, the labels
            // of a flash met for the first time).
            if (ok && !same && (held || !value.fromDevice)) {
                audit.Reset();
                audit.Bind(1, now).Bind(2, int64_t(value.slot)).Bind(10, id_).Bind(11, stamp());
                if (held)
                    audit.Bind(3, held->text).Bind(4, int64_t(held->colour));
                ok = audit.Bind(5, value.text)
                         .Bind(6, int64_t(value.colour))
                         .Bind(7, value.source.origin)
                         .Bind(8, value.source.client)
                         .Bind(9, value.source.token)
                         .Run();
            }
            // The next change in the batch is compared with this value: with A held, an edit to B
            // and then one to C give two entries, the second going from B to C.
            held = StoredLabel{value.text, value.colour, pending};
        }
        const auto& style = change.style;
        // Only the change of style is logged here, its before and after put in the text columns;
        // the entry binds no slot and no colours. A pair with equal halves is no change.
        if (ok && style && style->first != style->second) {
            audit.Reset();
            ok = audit.Bind(1, now)
                     .Bind(10, id_)
                     .Bind(11, stamp())
                     .Bind(3, style->first)
                     .Bind(5, style->second)
                     .Bind(7, change.styleSource.origin)
                     .Bind(8, change.styleSource.client)
                     .Bind(9, change.styleSource.token)
                     .Run();
        }
        // The flash holds these: pending no more, where the value is still
        // the one written.
        for (const SlotLabel& label : change.written) {
            if (!ok || label.slot < 0 || label.slot >= int(mirror.size()))
                break;
            std::optional<StoredLabel>& held = mirror[size_t(label.slot)];
            // An edit may have come since the write took its labels: if "A" was written and "B" is
            // held by now, the slot stays pending for the next write.
            if (!held || !held->pending || held->text != label.text || held->colour != label.colour)
                continue;
            clear.Reset();
            ok = clear.Bind(1, int64_t(label.slot)).Bind(2, id_).Run();
            held->pending = false;
        }
        for (const TslKeptText& text : change.tslTexts)
            ok = ok && BindTslText(keep, text).Run();
    }
    // The database's message is taken while the transaction is still open; the rollback comes when
    // the locals are destroyed, after the return value is made.
    if (!ok)
        return Failure{FailureKind::Failed, db.Error()};
    if (std::string why; !transaction.Commit(why))
        return Failure{FailureKind::Failed, why};
    labels_ = mirror;
    return {};
}

// Changes the flags in the table, then has Load read the mirror back after the commit, so labels_
// matches the rows. A slot without a row is matched by no UPDATE and stays without a label.
Outcome SwitcherStore::SetPending(const std::vector<std::pair<int, bool>>& slots)
{
    std::lock_guard lock(connection_.mutex);
    SqliteConnection& db = connection_.db;
    StoreTransaction transaction(connection_);
    SqliteStatement update(db, "UPDATE labels SET pending = ?2 WHERE switcher = ?3 AND slot = ?1");
    bool ok = transaction.Began() && update.Ok();
    for (const auto& [slot, pending] : slots) {
        if (!ok)
            break;
        update.Reset();
        ok = update.Bind(1, int64_t(slot)).Bind(2, int64_t(pending)).Bind(3, id_).Run();
    }
    if (!ok)
        return Failure{FailureKind::Failed, db.Error()};
    if (std::string why; !transaction.Commit(why) || !Load(why))
        return Failure{FailureKind::Failed, why};
    return {};
}

std::vector<TslKeptText> SwitcherStore::TslTexts(const std::string& input) const
{
    std::lock_guard lock(connection_.mutex);
    std::vector<TslKeptText> texts;
    if (!connection_.db.IsOpen())
        return texts;
    SqliteStatement rows(connection_.db,
                         "SELECT display, slot, text FROM tsl_texts WHERE switcher = ?1 AND input = ?2");
    rows.Bind(1, id_).Bind(2, input);
    while (rows.Step())
        texts.push_back({input, int(rows.Int(0)), int(rows.Int(1)), rows.Text(2)});
    return texts;
}

// An empty list returns before a transaction is begun. The texts are stored in order, so of two
// for the same input, display and slot the later one stays.
Outcome SwitcherStore::SaveTslTexts(const std::vector<TslKeptText>& texts)
{
    std::lock_guard lock(connection_.mutex);
    SqliteConnection& db = connection_.db;
    if (!db.IsOpen() || texts.empty())
        return {};
    StoreTransaction transaction(connection_);
    SqliteStatement keep(db, KeepTslTextSql);
    bool ok = transaction.Began() && keep.Ok();
    for (const TslKeptText& text : texts)
        ok = ok && BindTslText(keep, text).Run();
    if (!ok)
        return Failure{FailureKind::Failed, db.Error()};
    if (std::string why; !transaction.Commit(why))
        return Failure{FailureKind::Failed, why};
    return {};
}

// Resets first because one prepared statement serves a whole list, and returns it so that the
// caller can chain Run.
SqliteStatement& SwitcherStore::BindTslText(SqliteStatement& keep, const TslKeptText& text) const
{
    keep.Reset();
    return keep.Bind(1, id_)
        .Bind(2, text.input)
        .Bind(3, int64_t(text.display))
        .Bind(4, int64_t(text.slot))
        .Bind(5, text.text);
}

// Both id bounds are exclusive: after 10 and before 13 gives 11 and 12. `beforeId` is a plain
// bound, so 0 does not mean "from the newest" as it does in Writes. The order also decides which
// rows the limit keeps: of ids 1 to 5 with a limit of 2, newest first gives 5 and 4, otherwise 1
// and 2.
std::vector<AuditEntry> SwitcherStore::Audit(const AuditQuery& query) const
{
    std::lock_guard lock(connection_.mutex);
    std::vector<AuditEntry> entries;
    if (!connection_.db.IsOpen())
        return entries;
    // Each filter is a bound parameter; an absent one is NULL and matches all.
    const std::string sql =
        std::string("SELECT id, time, slot, before_text, before_colour, after_text, after_colour, origin, client, "
                    "token FROM audit WHERE switcher = ?8 AND id > ?1 AND id < ?7 AND (?2 IS NULL OR slot = ?2) "
                    "AND (?3 IS NULL OR time >= ?3) AND (?4 IS NULL OR time < ?4) AND (?5 IS NULL OR origin = ?5) ") +
        (query.newestFirst ? "ORDER BY id DESC LIMIT ?6" : "ORDER BY id LIMIT ?6");
    SqliteStatement rows(connection_.db, sql.c_str());
    rows.Bind(1, query.afterId)
        .Bind(7, query.beforeId)
        .Bind(8, id_)
        .Bind(2, query.slot ? std::optional<int64_t>(*query.slot) : std::nullopt)
        .Bind(3, query.sinceMs)
        .Bind(4, query.untilMs)
        .Bind(5, query.origin)
        .Bind(6, int64_t(query.limit));
    while (rows.Step()) {
        AuditEntry entry;
        entry.id = rows.Int(0);
        entry.timeMs = rows.Int(1);
        // A style entry is logged without a slot; the field then stays empty instead of becoming
        // 0, which is a valid slot.
        if (auto slot = rows.OptionalInt(2))
            entry.slot = int(*slot);
        entry.beforeText = rows.OptionalText(3);
        if (auto colour = rows.OptionalInt(4))
            entry.beforeColour = uint32_t(*colour);
        entry.afterText = rows.OptionalText(5);
        if (auto colour = rows.OptionalInt(6))
            entry.afterColour = uint32_t(*colour);
        entry.origin = rows.Text(7);
        entry.client = rows.Text(8);
        entry.token = rows.Text(9);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Returns the new row's id, or 0 when there is no database or the record could not be stored; the
// reason is not passed on.
int64_t SwitcherStore::RecordWrite(const WriteRecord& write)
{
    std::lock_guard lock(connection_.mutex);
    SqliteConnection& db = connection_.db;
    if (!db.IsOpen())
        return 0;
    int64_t id = 0;
    {
        // The block ends the transaction, by commit or rollback, before PruneIfDue runs.
        StoreTransaction transaction(connection_);
        SqliteStatement insert(db, "INSERT INTO writes(switcher, time, retention, mode, outcome, message, summary, "
                                   "slots, labels) VALUES(?8, ?1, ?9, ?2, ?3, ?4, ?5, ?6, ?7)");
        std::string why;
        // Stamp is reached only after Began succeeded, and it is given the write's own time, not
        // the moment of recording.
        if (transaction.Began() && insert.Bind(1, write.timeMs)
                                       .Bind(2, write.mode)
                                       .Bind(3, write.outcome)
                                       .Bind(4, write.message)
                                       .Bind(5, write.summary)
                                       .Bind(6, WriteSlotsText(write.slots))
                                       .Bind(7, LabelsText(write.labels))
                                       .Bind(8, id_)
                                       .Bind(9, transaction.Stamp(write.timeMs))
                                       .Run()) {
            id = db.LastInsertId();
            if (!transaction.Commit(why))
                id = 0;
        }
    }
    connection_.PruneIfDue();
    return id;
}

namespace
{
// Reads columns by position, so a SELECT handed to it must list id, time, mode, outcome, message,
// summary, slots and labels in this order.
WriteRecord WriteOf(const SqliteStatement& row)
{
    WriteRecord write;
    write.id = row.Int(0);
    write.timeMs = row.Int(1);
    write.mode = row.Text(2);
    write.outcome = row.Text(3);
    write.message = row.Text(4);
    write.summary = row.Text(5);
    write.slots = WriteSlotsOf(row.Text(6));
    write.labels = LabelsOf(row.Text(7));
    return write;
}

// The columns a show is read with: its own, then its switcher's name.
constexpr const char* ShowColumns = "s.id, s.name, s.saved, s.labels, s.style, s.layout, w.name";

// With `withLabels` false the labels are not parsed and the style's text is left out. Such a Show
// must not go to UpdateShow, which would store the empty labels and style over the real ones. The
// positions follow ShowColumns.
Show ShowOf(const SqliteStatement& row, bool withLabels)
{
    Show show;
    show.id = row.Int(0);
    show.name = row.Text(1);
    show.savedMs = row.Int(2);
    if (withLabels) {
        show.labels = LabelsOf(row.Text(3));
        show.style = row.OptionalText(4);
    } else if (row.Type(4) != SqliteType::Null) {
        show.style = ""; // it has one
    }
    show.layout = row.Text(5);
    show.switcher = row.Text(6);
    return show;
}
} // namespace

// A caller pages by passing the smallest id it got as the next `beforeId`. The literal '[]' stands
// where Write selects the labels, so WriteOf finds its eighth column without the stored labels
// being read.
std::vector<WriteRecord> SwitcherStore::Writes(int64_t beforeId, int limit) const
{
    std::lock_guard lock(connection_.mutex);
    std::vector<WriteRecord> writes;
    if (!connection_.db.IsOpen())
        return writes;
    SqliteStatement rows(connection_.db, "SELECT id, time, mode, outcome, message, summary, slots, '[]' FROM writes "
                                         "WHERE switcher = ?3 AND (?1 = 0 OR id < ?1) ORDER BY id DESC LIMIT ?2");
    rows.Bind(1, beforeId).Bind(2, int64_t(limit)).Bind(3, id_);
    while (rows.Step())
        writes.push_back(WriteOf(rows));
    return writes;
}

// The full record, labels included; the id of another switcher's write finds nothing.
std::optional<WriteRecord> SwitcherStore::Write(int64_t id) const
{
    std::lock_guard lock(connection_.mutex);
    if (!connection_.db.IsOpen())
        return std::nullopt;
    SqliteStatement row(connection_.db, "SELECT id, time, mode, outcome, message, summary, slots, labels FROM writes "
                                        "WHERE id = ?1 AND switcher = ?2");
    if (!row.Bind(1, id).Bind(2, id_).Step())
        return std::nullopt;
    return WriteOf(row);
}

std::vector<Show> SwitcherStore::Shows() const
{
    std::lock_guard lock(connection_.mutex);
    return ShowsWhere("s.switcher = ?1 ORDER BY s.name");
}

std::optional<Show> SwitcherStore::FindShow(int64_t id) const
{
    std::lock_guard lock(connection_.mutex);
    if (!connection_.db.IsOpen())
        return std::nullopt;
    SqliteStatement row(connection_.db, (std::string("SELECT ") + ShowColumns +
                                         " FROM shows s JOIN switchers w ON w.id = s.switcher "
                                         "WHERE s.id = ?1 AND s.switcher = ?2")
                                            .c_str());
    if (!row.Bind(1, id).Bind(2, id_).Step())
        return std::nullopt;
    return ShowOf(row, true);
}

// Looks the show up by id alone, so that another switcher's show can be told from one that does
// not exist. A show of this switcher passes whatever layout it was saved on.
Result<Show> SwitcherStore::FindRecallable(int64_t id) const
{
    const Failure none{FailureKind::NotFound, "there is no show " + std::to_string(id)};
    std::lock_guard lock(connection_.mutex);
    if (!connection_.db.IsOpen())
        return none;
    SqliteStatement row(connection_.db,
                        (std::string("SELECT ") + ShowColumns +
                         ", s.switcher FROM shows s JOIN switchers w ON w.id = s.switcher WHERE s.id = ?1")
                            .c_str());
    if (!row.Bind(1, id).Step())
        return none;
    Show show = ShowOf(row, true);
    // Column 7 is the owner's id, which this query adds after the seven of ShowColumns.
    if (row.Int(7) != id_ && show.layout != layout_)
        return Failure{FailureKind::Conflict, "the show \"" + show.name + "\" belongs to the switcher \"" +
                                                  show.switcher + "\", whose slot layout (" + show.layout +
                                                  ") is not this one's (" + layout_ + ")"};
    return show;
}

// The rule of FindRecallable as a condition: own shows whatever their layout, others only on an
// equal one.
std::vector<Show> SwitcherStore::RecallableShows() const
{
    std::lock_guard lock(connection_.mutex);
    return ShowsWhere("s.switcher = ?1 OR s.layout = ?2 ORDER BY w.name, s.name");
}

// `condition` is pasted into the SQL, so it has to be fixed text, as both callers pass; values go
// through ?1 and ?2. It comes last in the query, which lets it carry the ORDER BY too.
std::vector<Show> SwitcherStore::ShowsWhere(const char* condition) const
{
    std::vector<Show> shows;
    if (!connection_.db.IsOpen())
        return shows;
    SqliteStatement rows(connection_.db, (std::string("SELECT ") + ShowColumns +
                                          " FROM shows s JOIN switchers w ON w.id = s.switcher WHERE " + condition)
                                             .c_str());
    rows.Bind(1, id_).Bind(2, layout_); // ?2 only where the condition has it
    while (rows.Step())
        shows.push_back(ShowOf(rows, false));
    return shows;
}

namespace
{
// Why a show could not be stored: a name in use, or the database's reason.
Failure ShowFailure(SqliteConnection& db, const Show& show)
{
    // SQLite reports the latest call's error, so this has to run before the rollback or another
    // statement; the callers use it in their return statement, while the transaction still lives.
    if (sqlite3_extended_errcode(db.Handle()) == SQLITE_CONSTRAINT_UNIQUE)
        return {FailureKind::Conflict, "a show named \"" + show.name + "\" exists already"};
    return {FailureKind::Failed, "the show could not be stored: " + db.Error()};
}

// A show's transaction committed, or why it was not.
Outcome CommitShow(StoreTransaction& transaction)
{
    std::string why;
    if (!transaction.Commit(why))
        return Failure{FailureKind::Failed, "the show could not be stored: " + why};
    return {};
}
} // namespace

// Takes the name, labels and style from `show`; the time, owner and layout are set here, whatever
// `show` says of them.
Result<int64_t> SwitcherStore::SaveShow(const Show& show)
{
    std::lock_guard lock(connection_.mutex);
    SqliteConnection& db = connection_.db;
    StoreTransaction transaction(connection_);
    SqliteStatement insert(db, "INSERT INTO shows(switcher, layout, name, saved, labels, style) "
                               "VALUES(?5, ?6, ?1, ?2, ?3, ?4)");
    if (!transaction.Began() || !insert.Bind(1, show.name)
                                     .Bind(2, connection_.Now())
                                     .Bind(3, LabelsText(show.labels))
                                     .Bind(4, show.style)
                                     .Bind(5, id_)
                                     .Bind(6, layout_)
                                     .Run())
        return ShowFailure(db, show);
    const int64_t id = db.LastInsertId();
    if (Outcome committed = CommitShow(transaction); !committed)
        return committed.Why();
    return id;
}

// Unlike SaveShow it stores the caller's savedMs, and it leaves the row's layout alone. Name,
// time, labels and style are all replaced, so `show` has to be complete, as FindShow gives it.
Outcome SwitcherStore::UpdateShow(const Show& show)
{
    std::lock_guard lock(connection_.mutex);
    SqliteConnection& db = connection_.db;
    StoreTransaction transaction(connection_);
    SqliteStatement update(db, "UPDATE shows SET name = ?2, saved = ?3, labels = ?4, style = ?5 "
                               "WHERE id = ?1 AND switcher = ?6");
    if (!transaction.Began() || !update.Bind(1, show.id)
                                     .Bind(2, show.name)
                                     .Bind(3, show.savedMs)
                                     .Bind(4, LabelsText(show.labels))
                                     .Bind(5, show.style)
                                     .Bind(6, id_)
                                     .Run())
        return ShowFailure(db, show);
    // An UPDATE that matches nothing is no error to SQLite, so the count tells; a row set to equal
    // values still counts. It is read before the commit, as it covers only the latest change.
    if (sqlite3_changes(db.Handle()) == 0)
        return Failure{FailureKind::NotFound, "there is no show " + std::to_string(show.id)};
    return CommitShow(transaction);
}

// The chain stops at the first step that fails, so nothing is committed when no row was deleted.
// False means a missing show or a database failure alike.
bool SwitcherStore::DeleteShow(int64_t id)
{
    std::lock_guard lock(connection_.mutex);
    SqliteConnection& db = connection_.db;
    StoreTransaction transaction(connection_);
    SqliteStatement remove(db, "DELETE FROM shows WHERE id = ?1 AND switcher = ?2");
    std::string why;
    return transaction.Began() && remove.Bind(1, id).Bind(2, id_).Run() && sqlite3_changes(db.Handle()) > 0 &&
           transaction.Commit(why);
}
