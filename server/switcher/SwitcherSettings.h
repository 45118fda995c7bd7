#pragma once
// One switcher as server.ini says it: a section [Device NAME] per switcher,
// each key one line:
//
//   [Device studio-a]
//   Addr = 192.168.0.201     ; its interface processor, dotted IPv4
//   Port = 21248             ; its UDP port
//   AutoWrite = 300          ; ms after the last edit; 0: off (else [Server] AutoWrite)
//   FlashBurst = 500         ; its budget of erases (else [Server] FlashBurst)
//   FlashLifeYears = 10      ; the life its budget keeps (else [Server] FlashLifeYears)
//   Style = studio-a.ini     ; its style, in Panelmark.ini's form, in the
//                            ; configuration directory (else Panelmark.ini)
//   TslScreen = 1            ; its 5.0 screen: a [TSL NAME] input without
//                            ; Device feeds it that screen's texts
//
// A setup without any such section has one switcher, "default", whose
// device is itf_ip.ini's (or --device's). No sockets here: the server opens
// what these say.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr const char* SwitcherSectionPrefix = "Device "; // "[Device NAME]"

struct SwitcherSettings {
    std::string name;
    std::string address;
    int port = 21248;
    std::optional<int> autoWriteMs;       // none: the server's
    std::optional<int> flashBurst;        // none: the server's
    std::optional<double> flashLifeYears; // none: the server's
    std::string style;                    // a file of the configuration directory; empty: Panelmark.ini
    std::optional<int> tslScreen;         // its 5.0 screen; none: fed by screen by no input

    // The keys this section holds, in the table's order, with their values
    // as text (for --print-config).
    std::vector<std::pair<std::string, std::string>> Keys() const;
    bool operator==(const SwitcherSettings&) const = default;
};

// The keys of a section, in order: "Addr", "Port", ...
const std::vector<const char*>& SwitcherKeys();

// Reads one key of a switcher's section (any case) into `settings`. False
// with a sentence; an unknown key lists the known ones.
bool ParseSwitcherKey(std::string_view key, const std::string& value, SwitcherSettings& settings, std::string& why);

// What a section must say as a whole: a name that is one, an address.
bool CheckSwitcher(const SwitcherSettings& settings, std::string& why);
