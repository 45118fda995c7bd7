#pragma once
#include "cli/Commands.h"
#include "cli/StyleOptions.h"
#include "flash/DeviceSession.h"
#include "labels/flows/FlowObserver.h"
#include "labels/flows/LabelStore.h"
#include "labels/image/SlotDiff.h"
#include "labels/model/LabelSetFile.h"
#include "labels/model/Style.h"
#include "labels/render/Picture.h"
#include "platform/Message.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <iosfwd>
#include <string>
#include <vector>

// What the commands share: the device, the label-set file, the style, the
// output file, the reports.

// Prefix of the tool's own lines on standard error.
inline constexpr const char* ToolName = "panelmark-cli";

// The help of --json, where a command has it.
inline constexpr const char* JsonHelp = "one JSON object on standard output (the lines for people stay on standard "
                                        "error)";

// The device the options name, opened: the address from --device, else "Addr"
// of itf_ip.ini (a missing file or key is bad usage: the tool never talks to
// an address nobody gave it); which one, and where it came from, goes to
// `err`. ExitSuccess, or the exit code after the reason.
int OpenDevice(const LinkOptions& options, DeviceSession& session, std::ostream& err);

// The device opened and what it holds read into the store, as the editor
// starts: the names and colours (and with `bitmaps` every bitmap page), then
// command 131. ExitSuccess, or the exit code after the reason or the flow's
// message.
int OpenAndRead(const LinkOptions& options, DeviceSession& session, LabelStore& store, bool bitmaps, std::ostream& err);

// As the editor starts and then loads a file: the store in `style`, the
// device opened and read (OpenAndRead), the rows over what it holds, the
// labels rendered and the cut ones warned of. A source without a row whose
// name read holds '?' has its picture read too, and is warned of when that
// picture is not what the name draws (NameMayBeRecordForm: the row it lacks
// would keep the whole text). ExitSuccess, or OpenAndRead's exit code.
int OpenAndApply(const LinkOptions& options, DeviceSession& session, LabelStore& store, const LabelStyle& style,
                 const std::vector<LabelRow>& rows, bool bitmaps, std::ostream& err);

// The bound slots whose name, as the store holds it, may be only the record's
// form of the label the device holds (LabelDocument::NameMayBeRecordForm),
// among `slots`; their pictures are read first when not known. False with
// the flow's message on `err` when that read failed.
bool NamesMayBeRecordForm(DeviceSession& session, LabelStore& store, const std::vector<int>& slots,
                          std::vector<int>& found, std::ostream& err);

// "slot 0 (In 1)", "slot 40 (no source)".
std::string SlotName(int slot);

// A label-set file read and checked; its warnings and its error go to `err`
// as "FILE: line N: ...". ExitSuccess, or ExitBadUsage.
int LoadLabelFile(const std::string& path, std::vector<LabelRow>& rows, std::ostream& err);

// The prologue of the commands that render a label-set file: the file read
// and checked, the style resolved.
int LoadFileAndStyle(const std::string& path, const StyleOverrides& overrides, std::vector<LabelRow>& rows,
                     LabelStyle& style, std::ostream& err);

// The style as the editor would render with it: "Panelmark.ini" of the
// configuration directory in use, read with the editor's rules, then the
// overrides. ExitBadUsage after the reason when an override names a face that
// is not installed.
int ResolveStyle(const StyleOverrides& overrides, LabelStyle& style, std::ostream& err);

// "-" (or, for read, nothing): standard output.
bool IsStandardOutput(const std::string& path);

// An output file can be written there: checked before any datagram leaves.
int CheckOutputPath(const std::string& path, std::ostream& err);
// As CheckOutputPath, for a picture: a .png file or standard output.
int CheckPictureOutput(const std::string& path, std::ostream& err);

// Writes `data` to the output file whole, or to `out` for standard output.
int WriteOutput(const std::string& path, const std::string& data, std::ostream& out, std::ostream& err);
// The picture as PNG, to its file or to `out`.
int WritePicture(const std::string& path, const RgbImage& picture, std::ostream& out, std::ostream& err);

// How each slot the device holds differs from what the store renders: the
// store composed (its image) against what it read (its contents, bitmaps
// included). Only the slots that differ.
struct SlotChange {
    int slot = 0;
    SlotDiff diff;
};
std::vector<SlotChange> ChangedSlots(LabelStore& store);
// One slot's difference for people ("picture: ...; name ... instead of ...")
// and as JSON.
std::string DescribeChange(const SlotChange& change, const LabelStore& store);
nlohmann::json ChangeJson(const SlotChange& change, const LabelStore& store);
// Whether a part of the slot the device holds is erased (a write stopped
// before its end, or none was made).
bool ErasedPart(const SlotChange& change);
// The line that heads a command's output on standard error, unless quiet.
std::ostream& Info(const LinkOptions& options, std::ostream& err);

// A warning line when the multiviewer does not show the slot's label whole
// (the store rendered).
void WarnCut(const LabelStore& store, int slot, std::ostream& err);
// The labels rendered, and the warning for each that is cut.
void WarnCuts(LabelStore& store, std::ostream& err);

// A write's notes and warnings, one line each.
void ShowWriteNotes(const WriteReport& report, std::ostream& err);

// The core's messages on standard error, one line each, while it lives.
class MessagesTo : public MessageRecorder
{
  public:
    explicit MessagesTo(std::ostream& err);
};

// A progress bar on standard error while a write erases, programs and
// verifies (its running count, WriteProgress), when it is a terminal (and
// asked for).
class TerminalProgress : public WriteObserver
{
  public:
    TerminalProgress(std::ostream& err, bool show);
    ~TerminalProgress() override;
    void Advanced(const WriteProgress& progress) override;

  private:
    std::ostream& err_;
    bool show_;
    bool drawn_ = false;
};
