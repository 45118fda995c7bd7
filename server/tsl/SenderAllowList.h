#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <vector>

// The addresses allowed to send: blocks in CIDR notation, IPv4 or IPv6
// ("10.1.0.0/16", "192.168.0.20", "::1", "fd00::/8"; an address without a
// length is that address alone). An IPv4 sender on an IPv6 socket
// (::ffff:a.b.c.d) is matched as the IPv4 address it is.
class SenderAllowList
{
  public:
    // The default: this machine only (127.0.0.0/8 and ::1).
    static SenderAllowList Loopback();
    // "CIDR,CIDR,..." (blanks around the commas allowed). False with a
    // sentence naming the first bad block; `list` is then left as it was.
    static bool Parse(std::string_view text, SenderAllowList& list, std::string& why);

    bool Allows(const sockaddr_storage& sender) const;
    // The blocks as CIDR, joined by ", ".
    std::string Text() const;
    bool OnlyLoopback() const;

  private:
    struct Block {
        int family = 0; // AF_INET or AF_INET6
        std::array<uint8_t, 16> bytes{};
        int prefix = 0; // bits that must match
    };
    std::vector<Block> blocks_;
};
