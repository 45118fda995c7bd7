#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Which label slot each display of the under-monitor display protocol feeds.
//
// The file "tsl-map.csv" in the configuration directory is CSV (UTF-8, RFC
// 4180 quoting, lines ending in CR LF or LF, a byte order mark allowed;
// semicolons instead of commas when the header has them): the header
// "index,slot", then
// one row per display: its index (5.0) or address (3.1), 0 to 65535, and one
// of the 99 bound slots. A slot may be fed by several displays; an index
// given twice, an unknown slot or a malformed row is an error. With the file,
// a display without a row feeds nothing. 65535 is the broadcast index of 5.0
// (every display): a row for it lets a broadcast set that one slot.
//
// Without the file, display i (from 0) feeds the (i+1)-th source in the
// window's reading order, which is SlotBindings in increasing slot: In 1..36,
// Clip 1, Clip 2, PiP, the buses, Aux 1..16, the input boards' channels.
// Displays 99 and above feed nothing, the broadcast index among them.

inline constexpr const char* TslMapFileName = "tsl-map.csv";
inline constexpr const char* TslMapHeader = "index,slot";
// A file longer than this is refused unread.
inline constexpr size_t TslMapMaxFileBytes = 1 << 20;

struct TslMapEntry {
    uint16_t index = 0;
    int slot = 0;
    bool operator==(const TslMapEntry&) const = default;
};

class TslMap
{
  public:
    // Maps nothing.
    TslMap() = default;
    static TslMap Default();
    // The default's order for a sender that numbers its displays from `base`
    // (0 or 1) and whose first display is to feed the source `offset` places
    // on (display base + k feeds the (offset + k + 1)-th source): Default()
    // is Shifted(0, 0). Displays below `base`, and those that reach no
    // source, feed nothing; the broadcast index never.
    static TslMap Shifted(int base, int offset);

    // Checks every row of the file's text. On any fault returns false with
    // one message per fault, "line N: ...", and leaves `map` as it was.
    static bool Parse(std::string_view content, TslMap& map, std::vector<std::string>& errors);

    // The slot the display feeds; NoSlot (-1) when it feeds none.
    int SlotOf(uint16_t index) const;
    // Every mapped display, in increasing index.
    const std::vector<TslMapEntry>& Entries() const { return entries_; }

  private:
    std::vector<TslMapEntry> entries_;
};

// Loads TslMapFileName from the configuration directory: the default mapping
// when the file does not exist. On a fault returns false with messages that
// begin with the file's path and leaves `map` as it was.
bool LoadTslMap(const std::string& configDir, TslMap& map, std::vector<std::string>& errors);
// Loads the map file at `path`, which must exist; as LoadTslMap otherwise.
bool LoadTslMapFile(const std::string& path, TslMap& map, std::vector<std::string>& errors);
