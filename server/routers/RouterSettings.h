#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The settings of one router, a section of server.ini:
//
//   [Router studio-hub]
//   Protocol = videohub        ; videohub or swp08
//   Host = 10.20.0.40          ; a numeric address: nothing is looked up by name
//   Port = 9990                ; 9990 for videohub, 8910 for swp08 by default
//   Matrix = 0                 ; swp08 only: the matrix and level followed, 0 by default
//   Level = 0
//   NameLength = 12            ; swp08 only: the names asked for, 4, 8 or 12 characters
//   NamesEvery = 10            ; swp08 only: seconds between readings of the names, or off
//
// The router's NAME is what the follow map's `router` column gives; names
// compare without regard to case, as the sections of an INI file do.

enum class RouterProtocol { Videohub, Swp08 };

inline constexpr int VideohubDefaultPort = 9990;
inline constexpr int Swp08DefaultPort = 8910;
// A router controller has 16 matrices of 16 levels in the standard commands
// and 256 of 256 in the extended ones.
inline constexpr int Swp08LastMatrix = 255;
inline constexpr int Swp08LastLevel = 255;
// SW-P-08 routers do not always say that a name changed: the names are read
// again this often.
inline constexpr std::chrono::seconds Swp08DefaultNamesEvery{10};
inline constexpr std::chrono::seconds Swp08LongestNamesEvery{3600};
inline constexpr size_t RouterNameMaxLength = 32;

const char* RouterProtocolName(RouterProtocol protocol); // "videohub", "swp08"

struct RouterSettings {
    std::string name;
    RouterProtocol protocol = RouterProtocol::Videohub;
    std::string host;
    int port = VideohubDefaultPort;
    int matrix = 0;
    int level = 0;
    int nameLength = 12; // characters: 4, 8 or 12
    std::chrono::milliseconds namesEvery =
        Swp08DefaultNamesEvery; // 0: never again after the connection's first reading

    bool operator==(const RouterSettings&) const = default;
};

// NAME of a section "Router NAME" (the word in any case, blanks around NAME
// dropped); nullopt for any other section.
std::optional<std::string> RouterSectionName(std::string_view section);

// Whether `name` may name a router: 1 to 32 letters, digits, '-', '_' or '.'.
bool IsRouterName(std::string_view name);

// The settings of the section "Router NAME" from its keys in the order the
// file gives them (keys in any case). False with one message naming the key
// and what it takes when a key is unknown, given twice, has a bad value, does
// not apply to the protocol, or Protocol or Host is missing.
bool ParseRouterSection(std::string_view section, const std::vector<std::pair<std::string, std::string>>& keys,
                        RouterSettings& settings, std::string& error);
