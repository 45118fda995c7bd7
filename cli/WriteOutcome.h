#pragma once
#include "cli/Commands.h"
#include "flash/ExchangeCounters.h"
#include "labels/flows/FlowObserver.h"

#include <iosfwd>
#include <string>

// What a write that did not end well leaves on the device, for the person at
// the tool: which labels the flash holds as written, erased, old or not
// known (by source), the pages that may be erased, whether the device
// stopped answering, and the command that finishes the job.

// The command line to run again: the one given (`options.commandLine`),
// without --full (what differs is then written, nothing more), or a plain
// "panelmark-cli write FILE" when it is not known.
std::string FinishingCommand(const LinkOptions& options, const std::string& file);

// A write stopped by `signal` ("SIGINT"): what the flash of `device` holds
// of each label and what finishes the job, on `err`.
void ShowInterruptedWrite(const WriteReport& report, const char* signal, const std::string& device,
                          const LinkOptions& options, const std::string& file, std::ostream& err);

// A write that failed after it had begun to erase, after the system's
// message: what the tool knows of each label, the pages in doubt, whether
// the device stopped answering at `device` (its link's failures, `before`
// the write against `after`), and what to do when it is back.
void ShowFailedWrite(const WriteReport& report, const ExchangeCounters& before, const ExchangeCounters& after,
                     const std::string& device, const LinkOptions& options, const std::string& file, std::ostream& err);
