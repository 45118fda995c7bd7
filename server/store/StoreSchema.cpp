/*
 * Builds the database's tables version by version, tells which version an open database has, and
 * turns label lists into the JSON text kept in its rows and back. Nothing here runs the steps: a
 * caller takes the number from StoreSchemaOf and runs SchemaSteps from that index on, and each
 * step ends by setting user_version to the version it made. SchemaV2 reads version 1's tables and,
 * through ClockOfTheEntries, the entries it has just copied. The text writers and readers are
 * pairs that share an element order, so a change to one must be made in the other and must still
 * read the rows already stored.
 */
#include "server/store/StoreSchema.h"

#include "labels/model/SlotTable.h"

#include <nlohmann/json.hpp>

namespace
{
using nlohmann::json;

// Version 1. Times are milliseconds since the epoch (UTC); colours 0xRRGGBB.
const char* const SchemaV1 = R"(
CREATE TABLE labels(slot INTEGER PRIMARY KEY, text TEXT NOT NULL, colour INTEGER NOT NULL,
                    pending INTEGER NOT NULL);
CREATE TABLE tsl_texts(display INTEGER NOT NULL, slot INTEGER NOT NULL, text TEXT NOT NULL,
                       PRIMARY KEY(display, slot));
CREATE TABLE audit(id INTEGER PRIMARY KEY, time INTEGER NOT NULL, slot INTEGER,
                   before_text TEXT, before_colour INTEGER, after_text TEXT, after_colour INTEGER,
                   origin TEXT NOT NULL, client TEXT NOT NULL, token TEXT NOT NULL);
CREATE INDEX audit_by_time ON audit(time);
CREATE INDEX audit_by_slot ON audit(slot, id);
CREATE TABLE writes(id INTEGER PRIMARY KEY, time INTEGER NOT NULL, mode TEXT NOT NULL, outcome TEXT NOT NULL,
                    message TEXT NOT NULL, summary TEXT NOT NULL, slots TEXT NOT NULL, labels TEXT NOT NULL);
CREATE INDEX writes_by_time ON writes(time);
CREATE TABLE shows(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, saved INTEGER NOT NULL,
                   labels TEXT NOT NULL, style TEXT);
PRAGMA user_version = 1;
)";

// Version 2: every row belongs to a switcher (what version 1 held to
// "default", id 1, made only when there was something), TSL's texts also
// to the input that sent them (version 1 had one input, --tsl-udp's or
// --tsl-tcp's: its texts become those of both, "udp" and "tcp" as those
// options name their inputs now), a show to the slot layout it was saved on,
// and every audit entry and write carries the retention clock's reading
// (store_state holds the clock and the generation). Version 1's entries get
// the clock as it would have run: each table's newest entry at its time,
// every gap between two entries counted up to MaxCountedGapMs.
std::string SchemaV2()
{
    // The cap goes into the SQL as plain milliseconds: 259200000, three days.
    const std::string cap = std::to_string(MaxCountedGapMs);
    // The reading of each row of `table` (of version 1) as a column "retention".
    const auto readings = [&cap](const std::string& table) {
        // Works back from the newest entry: a row reads the newest time less the gaps of all rows
        // with higher ids. Entries at days 10, 11 and 21 have gaps 0, 1 and 10, the last cut to 3,
        // so they read 17, 18 and 21. The newest row has an empty frame, whose null sum coalesce
        // turns into 0. A clock set back counts as a gap of 0, so readings never fall as ids rise.
        return "(SELECT *, newest - coalesce(sum(gap) OVER (ORDER BY id DESC ROWS BETWEEN UNBOUNDED PRECEDING AND 1 "
               "PRECEDING), 0) AS retention FROM (SELECT *, min(max(time - lag(time, 1, time) OVER (ORDER BY id), "
               "0), " +
               cap + ") AS gap, first_value(time) OVER (ORDER BY id DESC) AS newest FROM " + table + "))";
    };
    // SQLite cannot change a primary key in place, so each table is renamed, made anew, filled and
    // dropped. The switcher comes first because the copied rows refer to id 1; when all five
    // tables are empty it is not made, and no row needs it. The join with 'udp' and 'tcp' stores
    // each TSL text twice, which the new key allows since it includes the input. ClockOfTheEntries
    // has to follow the copies of audit and writes, as it reads their new retention column. The
    // constants put between quotes must hold no quote themselves.
    return R"(
CREATE TABLE switchers(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
INSERT INTO switchers(id, name) SELECT 1, ')" +
           std::string(DefaultSwitcherName) + R"(' WHERE EXISTS(SELECT 1 FROM labels) OR EXISTS(SELECT 1 FROM tsl_texts)
    OR EXISTS(SELECT 1 FROM audit) OR EXISTS(SELECT 1 FROM writes) OR EXISTS(SELECT 1 FROM shows);

ALTER TABLE labels RENAME TO labels_v1;
CREATE TABLE labels(switcher INTEGER NOT NULL REFERENCES switchers(id), slot INTEGER NOT NULL,
                    text TEXT NOT NULL, colour INTEGER NOT NULL, pending INTEGER NOT NULL,
                    PRIMARY KEY(switcher, slot));
INSERT INTO labels(switcher, slot, text, colour, pending) SELECT 1, slot, text, colour, pending FROM labels_v1;
DROP TABLE labels_v1;

ALTER TABLE tsl_texts RENAME TO tsl_texts_v1;
CREATE TABLE tsl_texts(switcher INTEGER NOT NULL REFERENCES switchers(id), input TEXT NOT NULL,
                       display INTEGER NOT NULL, slot INTEGER NOT NULL, text TEXT NOT NULL,
                       PRIMARY KEY(switcher, input, display, slot));
INSERT INTO tsl_texts(switcher, input, display, slot, text)
    SELECT 1, input, display, slot, text FROM tsl_texts_v1, (SELECT 'udp' AS input UNION ALL SELECT 'tcp');
DROP TABLE tsl_texts_v1;

DROP INDEX audit_by_time;
DROP INDEX audit_by_slot;
ALTER TABLE audit RENAME TO audit_v1;
CREATE TABLE audit(id INTEGER PRIMARY KEY, switcher INTEGER NOT NULL REFERENCES switchers(id),
                   time INTEGER NOT NULL, retention INTEGER NOT NULL, slot INTEGER,
                   before_text TEXT, before_colour INTEGER, after_text TEXT, after_colour INTEGER,
                   origin TEXT NOT NULL, client TEXT NOT NULL, token TEXT NOT NULL);
INSERT INTO audit(id, switcher, time, retention, slot, before_text, before_colour, after_text, after_colour,
                  origin, client, token)
    SELECT id, 1, time, retention, slot, before_text, before_colour, after_text, after_colour, origin, client, token
    FROM )" +
           readings("audit_v1") +
           R"(;
DROP TABLE audit_v1;
CREATE INDEX audit_by_switcher ON audit(switcher);
CREATE INDEX audit_by_slot ON audit(switcher, slot);
CREATE INDEX audit_by_retention ON audit(retention);

DROP INDEX writes_by_time;
ALTER TABLE writes RENAME TO writes_v1;
CREATE TABLE writes(id INTEGER PRIMARY KEY, switcher INTEGER NOT NULL REFERENCES switchers(id),
                    time INTEGER NOT NULL, retention INTEGER NOT NULL, mode TEXT NOT NULL, outcome TEXT NOT NULL,
                    message TEXT NOT NULL, summary TEXT NOT NULL, slots TEXT NOT NULL, labels TEXT NOT NULL);
INSERT INTO writes(id, switcher, time, retention, mode, outcome, message, summary, slots, labels)
    SELECT id, 1, time, retention, mode, outcome, message, summary, slots, labels FROM )" +
           readings("writes_v1") + R"(;
DROP TABLE writes_v1;
CREATE INDEX writes_by_switcher ON writes(switcher);
CREATE INDEX writes_by_retention ON writes(retention);

ALTER TABLE shows RENAME TO shows_v1;
CREATE TABLE shows(id INTEGER PRIMARY KEY, switcher INTEGER NOT NULL REFERENCES switchers(id),
                   layout TEXT NOT NULL, name TEXT NOT NULL, saved INTEGER NOT NULL, labels TEXT NOT NULL,
                   style TEXT, UNIQUE(switcher, name));
INSERT INTO shows(id, switcher, layout, name, saved, labels, style)
    SELECT id, 1, ')" +
           std::string(Version1SlotLayout) +
           R"(', name, saved, labels, style FROM shows_v1;
DROP TABLE shows_v1;
CREATE INDEX shows_by_layout ON shows(layout);

CREATE TABLE store_state(id INTEGER PRIMARY KEY CHECK(id = 1), retention INTEGER NOT NULL,
                         last_time INTEGER NOT NULL, newest_time INTEGER NOT NULL, generation INTEGER NOT NULL);
)" + std::string(ClockOfTheEntries) +
           R"(;
PRAGMA user_version = 2;
)";
}

} // namespace

// An aggregate without GROUP BY yields one row even from empty tables, so the clock then starts
// with zeros through coalesce. The highest retention and the latest time are taken separately and
// may come from different entries. The id is fixed at 1, so running this while the row exists
// fails on the key.
const char* const ClockOfTheEntries =
    "INSERT INTO store_state(id, retention, last_time, newest_time, generation) "
    "SELECT 1, coalesce(max(retention), 0), coalesce(max(time), 0), coalesce(max(time), 0), 0 "
    "FROM (SELECT retention, time FROM audit UNION ALL SELECT retention, time FROM writes)";

namespace
{
// The parser stores whole numbers without a sign as unsigned, so this refuses -1 and 5.0 by their
// type and 4294967296 by its size.
bool IsUnsigned32(const json& value)
{
    return value.is_number_unsigned() && value.get<uint64_t>() <= UINT32_MAX;
}

// The range is checked before the cast to int. An unsigned number too large for int64_t turns
// negative in get and fails the first bound.
bool IsBoundSlot(const json& value)
{
    return value.is_number_integer() && value.get<int64_t>() >= 0 && value.get<int64_t>() < 256 &&
           BindingOfSlot(int(value.get<int64_t>()));
}
} // namespace

// A returned number does not by itself mean the database can be used: a caller has to compare it
// with StoreSchemaVersion. An older version, including the 0 of a new SQLite file, comes back
// without a reason set here.
std::optional<int64_t> StoreSchemaOf(SqliteConnection& db, const std::string& path, std::string& why)
{
    const std::optional<int64_t> version = db.QueryInt("PRAGMA user_version", why);
    // SQLite reads a file's header at the first query rather than on opening, so a file of another
    // kind shows up here. The right side still holds the query's reason when the new text is built
    // from it.
    if (!version)
        why = path + " is not a database this program can read (" + why + "); it is left as it is";
    else if (*version > StoreSchemaVersion)
        why = path + " has schema version " + std::to_string(*version) + ", newer than this program's " +
              std::to_string(StoreSchemaVersion) +
              " (a newer panelmark-server wrote it); it is left as it is: run that version, or restore a backup of "
              "this one";
    return version;
}

// The index is the version a database has now: one at 0 needs both steps, one at 1 starts with
// steps[1]. The list's length has to match StoreSchemaVersion. Step 1 copies columns by the names
// step 0 gave them, so step 0 cannot change alone.
const std::vector<std::string>& SchemaSteps()
{
    // Built at the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<std::string> steps = {SchemaV1, SchemaV2()};
    return steps;
}

// Colours become decimal numbers, as JSON has no hexadecimal: slot 5, "A", 0xFF0000 gives
// [5,"A",16711680]. The dump throws when a text is not valid UTF-8.
std::string LabelsText(const std::vector<SlotLabel>& labels)
{
    // Starting from an array makes an empty list "[]"; a default json would give "null", which
    // LabelsOf does not take as a list.
    json list = json::array();
    for (const SlotLabel& label : labels)
        list.push_back({label.slot, label.text, label.colour});
    return list.dump();
}

// Parsing without exceptions gives a discarded value for broken text, which is not an array. The
// caller therefore gets an empty list both for broken text and for a list without labels.
std::vector<SlotLabel> LabelsOf(const std::string& text)
{
    std::vector<SlotLabel> labels;
    const json list = json::parse(text, nullptr, false);
    if (!list.is_array())
        return labels;
    // The size is tested before the elements, since indexing a const array past its end is
    // undefined, and the types before get, which throws on a mismatch. Order and duplicates are
    // kept.
    for (const json& row : list)
        if (row.is_array() && row.size() == 3 && IsBoundSlot(row[0]) && row[1].is_string() && IsUnsigned32(row[2]))
            labels.push_back({row[0].get<int>(), row[1].get<std::string>(), row[2].get<uint32_t>()});
    return labels;
}

std::string WriteSlotsText(const std::vector<WriteRecord::Slot>& slots)
{
    json list = json::array();
    // A missing before text becomes null, which keeps it apart from an empty one. Both branches
    // are wrapped in json because the conditional needs one common type.
    for (const WriteRecord::Slot& slot : slots)
        list.push_back({slot.slot, slot.beforeText ? json(*slot.beforeText) : json(nullptr), slot.beforeColour,
                        slot.afterText, slot.afterColour});
    return list.dump();
}

// Treats broken text as LabelsOf does, and leaves out a row whole when one of its five elements
// does not fit, so no half-filled slot is returned.
std::vector<WriteRecord::Slot> WriteSlotsOf(const std::string& text)
{
    std::vector<WriteRecord::Slot> slots;
    const json list = json::parse(text, nullptr, false);
    if (!list.is_array())
        return slots;
    for (const json& row : list) {
        if (!row.is_array() || row.size() != 5 || !IsBoundSlot(row[0]) || !(row[1].is_string() || row[1].is_null()) ||
            !IsUnsigned32(row[2]) || !row[3].is_string() || !IsUnsigned32(row[4]))
            continue;
        WriteRecord::Slot slot;
        slot.slot = row[0].get<int>();
        // For null, beforeText is not assigned, so WriteSlotsText would write null again.
        if (row[1].is_string())
            slot.beforeText = row[1].get<std::string>();
        slot.beforeColour = row[2].get<uint32_t>();
        slot.afterText = row[3].get<std::string>();
        slot.afterColour = row[4].get<uint32_t>();
        slots.push_back(slot);
    }
    return slots;
}
