/*
 * Turns a comma-separated list of addresses and CIDR blocks into binary form and tests socket
 * addresses against it. Parse trims and converts each item into a family, address bytes and a
 * prefix length; Allows goes through the blocks and accepts on the first match, so their order
 * does not affect the answer. Text and OnlyLoopback read the same blocks back.
 */
#include "server/tsl/SenderAllowList.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace
{
std::string_view Trim(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool PrefixMatches(const uint8_t* a, const uint8_t* b, int prefix)
{
    const int whole = prefix / 8;
    if (std::memcmp(a, b, size_t(whole)) != 0)
        return false;
    const int rest = prefix % 8;
    // Returning here also keeps a full-length prefix from reading past the address: with /128,
    // whole is 16.
    if (rest == 0)
        return true;
    const uint8_t mask = uint8_t(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}
} // namespace

SenderAllowList SenderAllowList::Loopback()
{
    SenderAllowList list;
    std::string why;
    Parse("127.0.0.0/8,::1", list, why);
    return list;
}

bool SenderAllowList::Parse(std::string_view text, SenderAllowList& list, std::string& why)
{
    SenderAllowList parsed;
    while (true) {
        const size_t comma = text.find(',');
        const std::string item(Trim(text.substr(0, comma)));
        const size_t slash = item.find('/');
        const std::string address = item.substr(0, slash);
        Block block;
        why = "\"" + item + "\" is not an address or a CIDR block (such as 192.168.10.0/24 or ::1)";
        if (::inet_pton(AF_INET, address.c_str(), block.bytes.data()) == 1)
            block.family = AF_INET;
        else if (::inet_pton(AF_INET6, address.c_str(), block.bytes.data()) == 1)
            block.family = AF_INET6;
        else
            return false;
        const int bits = block.family == AF_INET ? 32 : 128;
        block.prefix = bits;
        if (slash != std::string::npos) {
            const std::string length = item.substr(slash + 1);
            if (length.empty() || length.size() > 3 || length.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(length) > bits)
                return false;
            block.prefix = std::stoi(length);
        }
        parsed.blocks_.push_back(block);
        if (comma == std::string_view::npos)
            break;
        // After a trailing comma the rest is empty, and the next pass refuses that empty item.
        text.remove_prefix(comma + 1);
    }
    why.clear();
    list = std::move(parsed);
    return true;
}

bool SenderAllowList::Allows(const sockaddr_storage& sender) const
{
    int family = sender.ss_family;
    const uint8_t* bytes = nullptr;
    if (family == AF_INET) {
        bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in&>(sender).sin_addr);
    } else if (family == AF_INET6) {
        const in6_addr& six = reinterpret_cast<const sockaddr_in6&>(sender).sin6_addr;
        bytes = six.s6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&six)) {
            family = AF_INET;
            bytes += 12;
        }
    } else {
        return false;
    }
    for (const Block& block : blocks_)
        if (block.family == family && PrefixMatches(bytes, block.bytes.data(), block.prefix))
            return true;
    return false;
}

std::string SenderAllowList::Text() const
{
    std::string text;
    for (const Block& block : blocks_) {
        char address[INET6_ADDRSTRLEN];
        ::inet_ntop(block.family, block.bytes.data(), address, sizeof address);
        text += (text.empty() ? "" : ", ") + std::string(address) + "/" + std::to_string(block.prefix);
    }
    return text;
}

bool SenderAllowList::OnlyLoopback() const
{
    for (const Block& block : blocks_) {
        const bool loopback4 = block.family == AF_INET && block.prefix >= 8 && block.bytes[0] == 127;
        const bool loopback6 = block.family == AF_INET6 && block.prefix == 128 &&
                               IN6_IS_ADDR_LOOPBACK(reinterpret_cast<const in6_addr*>(block.bytes.data()));
        if (!loopback4 && !loopback6)
            return false;
    }
    // An empty list also ends here, as it admits nobody.
    return true;
}
