#pragma once
// The database's schema: its version, the steps that make each version from
// the one before, its bounds, and the JSON forms of the label lists its rows
// keep.
#include "server/store/Sqlite.h"
#include "server/store/StoreRecords.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* DatabaseFileName = "panelmark.db";
// The schema this program writes; 1: labels, audit, writes, shows, TSL
// texts; 2: every row by switcher, TSL texts by input, shows with their slot
// layout, the retention clock.
inline constexpr int StoreSchemaVersion = 2;
// The switcher of a setup without several: what a version-1 database held
// becomes its.
inline constexpr const char* DefaultSwitcherName = "default";
// The longest gap between two entries that the retention clock counts in
// full: a weekend and a holiday count, a clock set ahead counts as this.
inline constexpr int64_t MaxCountedGapMs = int64_t(3) * 24 * 3600 * 1000;
// The largest database file a restore takes; over HTTP also the body's
// bound, read into memory whole. An audit entry takes about 120 bytes, a
// write of what changed about 4 KiB (every label as it wrote them), a full
// write 8 KiB: 400 days of 25 writes and 300 edits a day are about 45 MiB.
// A database larger than this is said among the store's warnings.
inline constexpr int64_t MaxDatabaseBytes = int64_t(64) << 20;

// Step i makes version i + 1 from version i; step 0 makes version 1 from
// an empty database. One step per schema version (within the store only,
// as what follows).
const std::vector<std::string>& SchemaSteps();

// The schema version of an open database; none (with the reason naming
// `path`) when it is not a database at all. A version newer than the
// program's is returned, with the reason that names it.
std::optional<int64_t> StoreSchemaOf(SqliteConnection& db, const std::string& path, std::string& why);

// The retention clock and generation (store_state's one row) made from the
// entries there are: as the migration from version 1 makes them, and for a
// database that has lost the row.
extern const char* const ClockOfTheEntries;

// The slot layout every label of a version-1 database was kept on (that
// program had one): its shows carry it when migrated.
inline constexpr const char* Version1SlotLayout = "0-35,54-55,58,62-64,66-69,71,128-143,200-235";

// [[slot, text, colour], ...]
std::string LabelsText(const std::vector<SlotLabel>& labels);
// The labels of such a text; an entry that is not a bound slot's label (a
// file brought from elsewhere) is left out.
std::vector<SlotLabel> LabelsOf(const std::string& text);
// [[slot, before text or null, before colour, after text, after colour], ...]
std::string WriteSlotsText(const std::vector<WriteRecord::Slot>& slots);
std::vector<WriteRecord::Slot> WriteSlotsOf(const std::string& text);
