#pragma once
#include <chrono>
#include <string>
#include <vector>

// A program run with a pseudo-terminal of the test as its standard input,
// output and error, as a person runs it: what it printed there, and how it
// ended.
struct TerminalRun {
    std::string output;    // as the terminal shows it (lines end in CR LF)
    int code = -1;         // its exit code, 128 + the signal's number when a signal ended it; -1: not started
    bool timedOut = false; // it neither printed `until` nor ended within the limit, and was killed
};

// Runs args[0] (a path) with the arguments after it until it has printed
// `until` followed by a line end (then it is sent SIGTERM and reaped), or it
// ends by itself (`until` empty: only that), within `limit`.
TerminalRun RunOnATerminal(const std::vector<std::string>& args, const std::string& until,
                           std::chrono::milliseconds limit = std::chrono::seconds(30));
