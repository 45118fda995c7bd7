/*
 * Serves a text protocol whose blocks are a header line, further lines and a blank line. Received
 * builds lines in line_ and gathers them in block_ until the blank line, then Block answers the
 * whole. Block writes its reply to out.writes but leaves changes in out.changes, from which Tell
 * writes blocks of just the changed lines. The same block builders serve the greeting, the queries
 * and these updates, so the three cannot differ in format.
 */
#include "router/VideohubPeer.h"

#include <algorithm>

namespace
{
// These bound what one client can make the router hold; what goes beyond them is dropped and the
// block refused.
constexpr size_t MaxLineBytes = 1024;
constexpr size_t MaxBlockLines = 4096;
const std::string Ack = "ACK\n\n";
const std::string Nak = "NAK\n\n";

// The member pointer picks InputName or OutputName, so one loop serves both. A null `only` means
// all ports; an empty set would leave a bare header, which is why Tell tests for that first.
std::string Labels(const char* header, int count, const std::string& (RouterTable::*name)(int) const,
                   const RouterTable& table, const std::set<int>* only)
{
    std::string block = std::string(header) + ":\n";
    for (int i = 0; i < count; ++i)
        if (!only || only->count(i))
            block += std::to_string(i) + " " + (table.*name)(i) + "\n";
    return block + "\n";
}

// "<number> <rest>": the number, and the rest after the first space.
bool IsDigit(char c)
{
    // The plain comparison also holds for bytes above 0x7F, which may be negative as char and are
    // then undefined input for std::isdigit.
    return c >= '0' && c <= '9';
}

// "3 Camera 2" gives 3 and "Camera 2", and "3 " gives an empty rest; "3" alone and " 3 x" fail. At
// most five digits keep std::stoi within range, and as no sign is accepted, callers need to check
// only the upper bound.
bool SplitLine(const std::string& line, int& number, std::string& rest)
{
    const size_t space = line.find(' ');
    if (space == 0 || space == std::string::npos || space > 5 ||
        !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(space), IsDigit))
        return false;
    number = std::stoi(line.substr(0, space));
    rest = line.substr(space + 1);
    return true;
}

// The whole text must be digits, so "7 " with a space after it fails.
bool Number(const std::string& text, int& value)
{
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), IsDigit))
        return false;
    value = std::stoi(text);
    return true;
}
} // namespace

std::string VideohubInputLabelsBlock(const RouterTable& table, const std::set<int>* only)
{
    return Labels("INPUT LABELS", table.Inputs(), &RouterTable::InputName, table, only);
}

std::string VideohubOutputLabelsBlock(const RouterTable& table, const std::set<int>* only)
{
    return Labels("OUTPUT LABELS", table.Outputs(), &RouterTable::OutputName, table, only);
}

std::string VideohubRoutingBlock(const RouterTable& table, const std::set<int>* only)
{
    std::string block = "VIDEO OUTPUT ROUTING:\n";
    for (int o = 0; o < table.Outputs(); ++o)
        if (!only || only->count(o))
            block += std::to_string(o) + " " + std::to_string(table.InputOf(o)) + "\n";
    return block + "\n";
}

void VideohubPeer::Connected(const RouterTable& table, Clock::time_point, PeerOutput& out)
{
    // No locks are kept, so each output is reported as U.
    std::string locks = "VIDEO OUTPUT LOCKS:\n";
    for (int o = 0; o < table.Outputs(); ++o)
        locks += std::to_string(o) + " U\n";
    out.writes.push_back("PROTOCOL PREAMBLE:\nVersion: " + settings_.version + "\n\n");
    out.writes.push_back("VIDEOHUB DEVICE:\nDevice present: true\nModel name: " + settings_.model +
                         "\nFriendly name: " + settings_.friendlyName + "\nUnique ID: " + settings_.uniqueId +
                         "\nVideo inputs: " + std::to_string(table.Inputs()) +
                         "\nVideo processing units: 0\nVideo outputs: " + std::to_string(table.Outputs()) +
                         "\nVideo monitoring outputs: 0\nSerial ports: 0\n\n");
    out.writes.push_back(VideohubInputLabelsBlock(table));
    out.writes.push_back(VideohubOutputLabelsBlock(table));
    out.writes.push_back(locks + "\n");
    out.writes.push_back(VideohubRoutingBlock(table));
    out.writes.push_back("CONFIGURATION:\nTake Mode: false\n\n");
    out.writes.push_back("END PRELUDE:\n\n");
}

void VideohubPeer::Received(std::span<const uint8_t> bytes, RouterTable& table, Clock::time_point, PeerOutput& out)
{
    for (const uint8_t b : bytes) {
        if (b != '\n') {
            // The rest of an overlong line is dropped, but overflow_ stays set until the blank
            // line, so the block is refused as a whole and not read in its cut form.
            if (line_.size() < MaxLineBytes)
                line_ += static_cast<char>(b);
            else
                overflow_ = true;
            continue;
        }
        std::string line = std::move(line_);
        // A moved-from string has an unspecified value; clearing it makes sure the next line
        // starts empty.
        line_.clear();
        // Done before the test for an empty line, so that a blank line ending in CR LF closes a
        // block too.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty()) {
            // Blank lines with no block before them are passed over without an answer.
            if (!block_.empty() || overflow_)
                Block(table, out);
            continue;
        }
        if (block_.size() < MaxBlockLines)
            block_.push_back(std::move(line));
        else
            overflow_ = true;
    }
}

void VideohubPeer::Block(RouterTable& table, PeerOutput& out)
{
    // The block and its overflow mark are taken and reset before the first return, so a refused
    // block leaves nothing behind for the next one.
    const std::vector<std::string> lines = std::move(block_);
    block_.clear();
    const bool overflow = overflow_;
    overflow_ = false;
    ++counters_.requests;
    auto refuse = [&] {
        ++counters_.refused;
        out.writes.push_back(Nak);
    };
    if (overflow || lines.empty() || lines[0].empty() || lines[0].back() != ':')
        return refuse();
    const std::string header = lines[0].substr(0, lines[0].size() - 1);
    const bool alone = lines.size() == 1;
    // A PING with lines after it matches none of the cases below and ends in the NAK.
    if (header == "PING" && alone)
        return out.writes.push_back(Ack);
    if (header == "VIDEO OUTPUT LOCKS") {
        out.writes.push_back(Ack);
        return;
    }
    const bool inputs = header == "INPUT LABELS";
    if (inputs || header == "OUTPUT LABELS") {
        if (alone) {
            out.writes.push_back(Ack);
            out.writes.push_back(inputs ? VideohubInputLabelsBlock(table) : VideohubOutputLabelsBlock(table));
            return;
        }
        // The lines are all parsed before the first is applied. If the third line is bad, the
        // first two must not have renamed anything, since the client gets a single NAK for the
        // block.
        std::vector<std::pair<int, std::string>> labels;
        for (size_t i = 1; i < lines.size(); ++i) {
            int index = 0;
            std::string label;
            // Ports count from 0 here, so with 16 inputs 15 is the last one accepted.
            if (!SplitLine(lines[i], index, label) || index >= (inputs ? table.Inputs() : table.Outputs()))
                return refuse();
            labels.emplace_back(index, label);
        }
        // Nothing can refuse the block after this point, so the ACK may go out ahead of the
        // changes.
        out.writes.push_back(Ack);
        for (const auto& [index, label] : labels)
            inputs ? table.SetInputName(index, label, out.changes) : table.SetOutputName(index, label, out.changes);
        return;
    }
    if (header == "VIDEO OUTPUT ROUTING") {
        if (alone) {
            out.writes.push_back(Ack);
            out.writes.push_back(VideohubRoutingBlock(table));
            return;
        }
        // As with the labels, one bad line rejects the block before a route is made. Each line
        // names the output first: "3 7" sends input 7 to output 3.
        std::vector<std::pair<int, int>> routes;
        for (size_t i = 1; i < lines.size(); ++i) {
            int output = 0, input = 0;
            std::string rest;
            if (!SplitLine(lines[i], output, rest) || !Number(rest, input) || output >= table.Outputs() ||
                input >= table.Inputs())
                return refuse();
            routes.emplace_back(output, input);
        }
        out.writes.push_back(Ack);
        for (const auto& [output, input] : routes)
            table.SetRoute(output, input, out.changes);
        return;
    }
    refuse();
}

// The changes say just which ports to send; the names and routes are read from the table as it is
// at the time of this call.
void VideohubPeer::Tell(const RouterTable& table, const RouterChanges& changes, Clock::time_point, PeerOutput& out)
{
    if (!changes.inputNames.empty())
        out.writes.push_back(VideohubInputLabelsBlock(table, &changes.inputNames));
    if (!changes.outputNames.empty())
        out.writes.push_back(VideohubOutputLabelsBlock(table, &changes.outputNames));
    if (!changes.routes.empty())
        out.writes.push_back(VideohubRoutingBlock(table, &changes.routes));
}
