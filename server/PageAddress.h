#pragma once
// The addresses of the server's page, as the program prints them and the
// instance lock answers them.
#include <string>
#include <vector>

// The page's address without the token, for the lock's answer:
// "http://127.0.0.1:8021/" ("https" with TLS; an address that means every
// one becomes loopback).
std::string PlainPageAddress(const std::string& address, int port, bool tls = false);

// The addresses a browser reaches a server at that listens on `address`:
// itself, or for 0.0.0.0 (::) each IPv4 (IPv4 and IPv6) address of the
// host's interfaces that are up, loopback first.
std::vector<std::string> ReachableAddresses(const std::string& address);

// The page's addresses of a server listening on `address` and `port`, as
// Server::PageAddresses gives them; `token` empty: without it.
std::vector<std::string> PageAddressesOf(const std::string& address, int port, bool tls, const std::string& token);
