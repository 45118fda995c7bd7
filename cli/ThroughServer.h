#pragma once
#include "cli/Read.h"
#include "cli/Verify.h"
#include "cli/Write.h"

// write, read and verify with --server (or PANELMARK_SERVER): the server that
// has the device does the work through its HTTP interface, and the tool
// reports it as it reports its own. The server renders in its own style, so
// the style options are refused; --device and --port, when given, must name
// the server's device. Exit codes as for the device itself: 1 for what the
// server or the device failed, or a difference; 2 for bad usage.

// The file's rows set on the server (PUT labels.csv), then a write of what
// changed (or every page, --full), followed to its end with the progress
// bar, then each row checked against the labels the server read back.
int WriteThroughServer(const WriteOptions& options, std::ostream& out, std::ostream& err);
// The server's labels as a label-set file, each one the flash does not hold
// as it stands (pending, unknown) said on standard error.
int ReadThroughServer(const ReadOptions& options, std::ostream& out, std::ostream& err);
// Each row of the file against the server's labels and their states: the
// text and colour it holds, and whether the flash holds them (written); the
// sources without a row must be written too.
int VerifyThroughServer(const VerifyOptions& options, std::ostream& out, std::ostream& err);
