/*
 * Turns the address a server listens on into the URLs a browser can open. PageAddressesOf builds
 * one for each host that ReachableAddresses returns, which reads the machine's interfaces when the
 * address is a wildcard; PlainPageAddress builds a single URL without a token. They share no state
 * and can be called in any order.
 */
#include "server/PageAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

std::vector<std::string> PageAddressesOf(const std::string& address, int port, bool tls, const std::string& token)
{
    std::vector<std::string> pages;
    for (const std::string& host : ReachableAddresses(address)) {
        const bool v6 = host.find(':') != std::string::npos;
        pages.push_back((tls ? "https://" : "http://") + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) +
                        "/" + (token.empty() ? "" : "#token=" + token));
    }
    return pages;
}

std::vector<std::string> ReachableAddresses(const std::string& address)
{
    const bool any4 = address == "0.0.0.0", any6 = address == "::";
    if (!any4 && !any6)
        return {address};
    std::vector<std::string> loopback, others;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (const ifaddrs* i = list; i; i = i->ifa_next) {
            // An interface can be listed without an address, so the null check has to come before
            // sa_family is read.
            if (!i->ifa_addr || !(i->ifa_flags & IFF_UP))
                continue;
            const int family = i->ifa_addr->sa_family;
            char text[INET6_ADDRSTRLEN] = {};
            if (family == AF_INET)
                ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
            else if (family == AF_INET6 && any6 &&
                     !IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr))
                ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, text,
                            sizeof text);
            else
                continue;
            ((i->ifa_flags & IFF_LOOPBACK) ? loopback : others).push_back(text);
        }
        ::freeifaddrs(list);
    }
    if (loopback.empty() && others.empty())
        loopback.push_back(any4 ? "127.0.0.1" : "::1");
    loopback.insert(loopback.end(), others.begin(), others.end());
    return loopback;
}

std::string PlainPageAddress(const std::string& address, int port, bool tls)
{
    // A server that listens on every address is reached here through loopback.
    std::string host = address == "0.0.0.0" ? "127.0.0.1" : address == "::" ? "::1" : address;
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    return (tls ? "https://" : "http://") + host + ":" + std::to_string(port) + "/";
}
