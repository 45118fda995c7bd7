#pragma once
#include "router/RouterPeer.h"

// A Videohub router's side of one client's connection. On connecting the
// client gets the status dump, block by block as a real unit sends it: the
// preamble, the device block (with Friendly name and Unique ID), INPUT
// LABELS, OUTPUT LABELS, VIDEO OUTPUT LOCKS before VIDEO OUTPUT ROUTING, a
// CONFIGURATION block and END PRELUDE. A change reaches every client as the
// block of its kind holding only the lines that changed.
//
// The client's blocks are answered when their blank line comes: `PING:` with
// ACK; a header alone with ACK and the whole block; INPUT LABELS, OUTPUT
// LABELS and VIDEO OUTPUT ROUTING with lines with ACK, the change made (and
// told to every client, the requester after its ACK); VIDEO OUTPUT LOCKS
// with ACK (locks are not kept); anything else, or a line that does not
// parse, with NAK and no change.

struct VideohubRouterSettings {
    std::string version = "2.8";
    std::string model = "Panelmark Router";
    std::string friendlyName = "Simulated router";
    std::string uniqueId = "0123456789AB";
};

class VideohubPeer final : public RouterPeer
{
  public:
    explicit VideohubPeer(VideohubRouterSettings settings = {}) : settings_(std::move(settings)) {}

    void Connected(const RouterTable& table, Clock::time_point now, PeerOutput& out) override;
    void Received(std::span<const uint8_t> bytes, RouterTable& table, Clock::time_point now, PeerOutput& out) override;
    void Tell(const RouterTable& table, const RouterChanges& changes, Clock::time_point now, PeerOutput& out) override;

  private:
    void Block(RouterTable& table, PeerOutput& out);

    VideohubRouterSettings settings_;
    std::string line_;
    std::vector<std::string> block_; // the lines of the client's block begun
    bool overflow_ = false;          // the block begun passed its bounds: NAK at its end
};

// The blocks of a table as the router sends them.
std::string VideohubInputLabelsBlock(const RouterTable& table, const std::set<int>* only = nullptr);
std::string VideohubOutputLabelsBlock(const RouterTable& table, const std::set<int>* only = nullptr);
std::string VideohubRoutingBlock(const RouterTable& table, const std::set<int>* only = nullptr);
