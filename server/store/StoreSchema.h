#pragma once
// The database's schema as the steps that make each version from the one
// before, and the JSON forms of the label lists its rows keep. Within the
// store only.
#include "server/store/Sqlite.h"
#include "server/store/StoreRecords.h"

#include <cstdint>
#include <optional>

#include <string>
#include <vector>

// Step i makes version i + 1 from version i; step 0 makes version 1 from
// an empty database. One step per schema version.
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
