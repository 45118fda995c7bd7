#pragma once
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Which label slots follow a router, and what each shows.
//
// The file "follow.csv", beside a switcher's tsl-map.csv, is CSV (UTF-8, RFC
// 4180 quoting, a comma or, when the header has one, a semicolon between
// fields, blanks around a field that is not quoted dropped). Its header names
// its columns, in any order and any case:
//
//   slot         the label slot that follows: its number or its source's
//                caption ("In 7"), as the label-set file takes them
//   router       the router's name, a [Router NAME] section of server.ini
//   destination  the router output whose source the label names, numbered
//                from 1 as router panels number them
//   input        or: a fixed router input (from 1) whose name the label shows
//   prefix       optional: text put before the router's name ("R "; quote
//                a text to keep its blanks)
//   suffix       optional: text put after it
//   short        optional: a shorter name of a router input, shown in place
//                of the router's when that does not fit the label
//
// A row with a slot gives exactly one of destination and input. A short name
// belongs to a router input, not to a destination (whose source changes): it
// is given on a row with `input`, with or without a slot; a row without a
// slot gives only router, input and short, and names that input's short name
// for every slot that shows it.
//
//   slot,router,destination,input,prefix,short
//   In 7,studio-hub,23,,"R ",
//   8,studio-hub,24,,,
//   In 9,studio-hub,,5,,Cam 5
//   ,studio-hub,,4,,Cam 4W
//
// A missing file follows nothing.

inline constexpr const char* FollowMapFileName = "follow.csv";
// A file longer than this is refused unread.
inline constexpr size_t FollowMapMaxFileBytes = 1 << 20;
// The highest port number a row may give: SW-P-08's extended commands carry
// 16-bit port numbers.
inline constexpr int FollowLastPanelNumber = 65536;

enum class FollowKind { Destination, Input };

// One slot that follows; ports 0-based (the file's number less one).
struct FollowEntry {
    int slot = 0;
    std::string router; // spelt as the router's settings spell it
    FollowKind kind = FollowKind::Destination;
    int port = 0; // the destination (router output) or the input, 0-based
    std::string prefix;
    std::string suffix;
    int line = 0; // where the row is in the file

    bool operator==(const FollowEntry&) const = default;
};

// A router input: the router's name as its settings spell it and the input, 0-based.
using RouterInput = std::pair<std::string, int>;

class FollowMap
{
  public:
    // Follows nothing.
    FollowMap() = default;

    // Checks every row of the file's text. `routers` are the names of the
    // routers there are (a row for another is a fault). On any fault returns
    // false with one message per fault, "line N: ...", and leaves `map` as
    // it was.
    static bool Parse(std::string_view content, const std::vector<std::string>& routers, FollowMap& map,
                      std::vector<std::string>& errors);

    // In increasing slot.
    const std::vector<FollowEntry>& Entries() const { return entries_; }
    // The entry of a slot; nullptr when it does not follow.
    const FollowEntry* OfSlot(int slot) const;
    // The short name of a router input; nullptr when it has none.
    const std::string* ShortName(const std::string& router, int input) const;
    const std::map<RouterInput, std::string>& ShortNames() const { return shortNames_; }
    bool Empty() const { return entries_.empty(); }

  private:
    std::vector<FollowEntry> entries_;
    std::map<RouterInput, std::string> shortNames_;
};

// The follow map of the switcher `name` of a server of several: beside
// FollowMapFileName, which is the map of the switcher "default" (or the only one).
std::string SwitcherFollowMapFileName(const std::string& name);
// Loads `fileName` (FollowMapFileName unless given) from `directory`: a map
// that follows nothing when the file does not exist. On a fault returns false
// with messages that begin with the file's path and leaves `map` as it was.
bool LoadFollowMap(const std::string& directory, const std::vector<std::string>& routers, FollowMap& map,
                   std::vector<std::string>& errors, const std::string& fileName = FollowMapFileName);
