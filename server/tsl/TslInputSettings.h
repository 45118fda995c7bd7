#pragma once
#include "server/tsl/TslListener.h"
#include "server/tsl/TslProtocol.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One input of the under-monitor display protocol as server.ini says it: a
// section [TSL NAME] per controller, each key one line:
//
//   [TSL studio-router]
//   Transport = udp            ; udp, tcp (a server the controller connects
//                              ; to) or connect (to a controller that listens)
//   Port = 40001               ; udp, tcp: PORT or ADDR:PORT (else on [TSL]
//                              ; Listen); connect: ADDR:PORT of the controller
//   Framing = auto             ; DLE/STX: auto, on, off
//   Versions = all             ; or some of 3.1, 4.0, 5.0, by commas
//   Base = 1                   ; the controller's first display: 0 or 1
//   Offset = 0                 ; the source its first display feeds, from 0
//   Screen = 0                 ; 5.0 screen taken (else [TSL] Screen)
//   Map = studio-router.csv    ; a map of its own (tsl-map.csv's form), in
//                              ; the configuration directory
//   Allow = 10.1.0.0/16        ; senders taken (else [TSL] Allow); not with
//                              ; connect
//   Device = studio-b          ; the switcher it feeds (else "default", or the
//                              ; only one); without Map its map is that
//                              ; switcher's tsl-map-NAME.csv when there is one
//
// Addresses are numeric; nothing is looked up by name. No sockets here: the
// server opens what these say.

inline constexpr const char* TslInputSectionPrefix = "TSL "; // "[TSL NAME]"
inline constexpr size_t TslInputNameMaxLength = 32;
inline constexpr int TslOffsetMin = -65534;
inline constexpr int TslOffsetMax = 98; // the last source's place

struct TslInputSettings {
    std::string name;
    TslTransport transport = TslTransport::Udp;
    bool transportGiven = false;
    std::string address; // udp, tcp: empty for [TSL] Listen's
    int port = -1;
    TslFormat format;
    int base = 0;
    int offset = 0;
    std::optional<int> screen;        // none: [TSL] Screen's
    std::string map;                  // a file name; empty: Shifted(base, offset)
    bool mapMayBeMissing = false;     // the shorthand's tsl-map.csv: the default without it
    std::optional<std::string> allow; // none: [TSL] Allow's
    std::string device;               // the switcher it feeds, by name; empty: the server's one switcher

    // The keys that this input's section holds, in the table's order, with
    // their values as text (for --print-config).
    std::vector<std::pair<std::string, std::string>> Keys() const;
};

// The keys of a section, in order: "Transport", "Port", ...
const std::vector<const char*>& TslInputKeys();

// Whether `name` (after "TSL ") names an input: 1 to 32 letters, digits,
// '-', '_' or '.'. False with a sentence.
bool CheckTslInputName(std::string_view name, std::string& why);

// Reads one key of an input's section (any case) into `input`. False with a
// sentence; an unknown key lists the known ones.
bool ParseTslInputKey(std::string_view key, const std::string& value, TslInputSettings& input, std::string& why);

// What a section must say as a whole: a transport and a port, framing on
// only with 5.0, no Base or Offset beside a Map, no Allow with connect.
bool CheckTslInput(const TslInputSettings& input, std::string& why);
