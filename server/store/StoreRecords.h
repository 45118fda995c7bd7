#pragma once
// The values the server's memory takes and gives: labels, changes, audit
// entries, writes, shows, TSL texts. Plain data, no database.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Who made a change: its origin as the audit names it ("api", "web", "csv",
// "tsl", "show", "revert", "style", "device"), the client's address and the
// name of the token that made it ("tsl" for the TSL input, which carries
// none; empty for what the device held).
struct ChangeSource {
    std::string origin;
    std::string client;
    std::string token;
};

struct StoredLabel {
    std::string text;
    uint32_t colour = 0;
    bool pending = false; // accepted, and the flash is not known to hold it
};

struct SlotLabel {
    int slot = 0;
    std::string text;
    uint32_t colour = 0;
};

// One label's value as it is now, for a commit.
struct LabelValue {
    int slot = 0;
    std::string text;
    uint32_t colour = 0;
    ChangeSource source;
    bool fromDevice = false; // what the device holds, adopted: not pending
};

// TSL's last text of a display of an input, for a slot.
struct TslKeptText {
    std::string input;
    int display = 0;
    int slot = 0;
    std::string text;
};

// One edit's changes, as the model hands them to the store: the labels'
// values, the style's change (before, after), the labels the flash was
// found to hold and TSL's texts.
struct StoreChange {
    std::vector<LabelValue> values;
    std::optional<std::pair<std::string, std::string>> style;
    ChangeSource styleSource;
    std::vector<SlotLabel> written;
    std::vector<TslKeptText> tslTexts; // TSL's last texts, kept with the labels they set
};

struct AuditEntry {
    int64_t id = 0;
    int64_t timeMs = 0;                               // since the epoch, UTC
    std::optional<int> slot;                          // none: the style
    std::optional<std::string> beforeText, afterText; // the style's JSON for the style
    std::optional<uint32_t> beforeColour, afterColour;
    std::string origin, client, token;
};

struct AuditQuery {
    std::optional<int> slot;
    std::optional<int64_t> sinceMs, untilMs; // since inclusive, until exclusive
    std::optional<std::string> origin;
    int64_t afterId = 0; // paging: the entries after this one
    // The newest first, from the one before `beforeId` (paging that way).
    bool newestFirst = false;
    int64_t beforeId = INT64_MAX;
    int limit = 100;
};

// A write as the history keeps it.
struct WriteRecord {
    int64_t id = 0;
    int64_t timeMs = 0;
    std::string mode, outcome, message, summary;
    struct Slot {
        int slot = 0;
        std::optional<std::string> beforeText; // none: the record was erased
        uint32_t beforeColour = 0;
        std::string afterText;
        uint32_t afterColour = 0;
    };
    std::vector<Slot> slots;       // the labels it changed in the flash
    std::vector<SlotLabel> labels; // every label as it wrote them
};

struct Show {
    int64_t id = 0;
    std::string name;
    int64_t savedMs = 0;
    std::vector<SlotLabel> labels;
    std::optional<std::string> style; // the style's JSON, when saved with it
    // The switcher it belongs to and the slot layout it was saved on (the
    // store fills both in).
    std::string switcher;
    std::string layout;
};
