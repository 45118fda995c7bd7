/*
 * Carries the steps a command goes through: find and open the device, read its flash into a
 * LabelStore, lay a label file's rows over what was read, then compare and report the result as
 * text, JSON or a PNG. The store is the shared state, and order matters: style, reading, rows, and
 * only then rendering or composing. Flash is read through session.Run, so the session has to be
 * opened first. The functions that return an exit code treat zero as success, so a caller hands
 * any other code straight on. Messages go to the error stream, which keeps the output stream for
 * data.
 */
#include "cli/Tool.h"

#include "labels/model/Settings.h"
#include "labels/render/Cuts.h"
#include "labels/render/FontRasteriser.h"
#include "platform/AtomicFile.h"
#include "platform/DeviceAddress.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

// Turns each way of not getting a device into an exit code with its message: an address that
// cannot be resolved, or an address or port the session refuses, is bad usage, and everything else
// is a failure. On success the session stays open for the caller to run its work in.
int OpenDevice(const LinkOptions& options, DeviceSession& session, std::ostream& err)
{
    std::string address, source, why;
    if (!ResolveDeviceAddress(options.device, address, source, why)) {
        err << ToolName << ": " << why << '\n';
        return ExitBadUsage;
    }
    Info(options, err) << ToolName << ": device " << address << " (" << source << "), UDP port " << options.port
                       << '\n';

    SessionOptions open;
    open.address = address;
    open.port = options.port;
    open.lockName = options.lockName;
    open.wear.disturbLimit = options.disturbLimit;
    switch (session.Open(open)) {
    case SessionResult::Connected: return ExitSuccess;
    case SessionResult::NoChip:
        err << ChipNotIdentifiedMessage << '\n' << ToolName << ": " << NoChipHint(address, source) << '\n';
        return ExitFailure;
    case SessionResult::Locked: {
        // The holder is looked up after the open has failed, so there may be none to find; the
        // test below therefore checks the optional before it looks at the program and its page.
        const std::optional<LockHolder> holder = InstanceLock::Holder(options.lockName);
        err << ToolName << ": " << DescribeLockHolder(holder) << '\n';
        // The server writes, reads and verifies for the tool: it says how.
        if (holder && holder->program == ServerProgram && !holder->page.empty()) {
            std::string page = holder->page;
            while (page.size() > 8 && page.back() == '/')
                page.pop_back();
            err << ToolName << ": or go through it: write, read and verify take --server " << page
                << " (or PANELMARK_SERVER=" << page << ") with its token (--token-file FILE or PANELMARK_TOKEN)\n";
        }
        return ExitFailure;
    }
    case SessionResult::BadAddress:
    case SessionResult::BadPort:
        err << ToolName << ": " << session.Explanation() << " (" << source << ")\n";
        return ExitBadUsage;
    default: err << ToolName << ": " << session.Explanation() << '\n'; return ExitFailure;
    }
}

// Opens the device, then fills the store by ReadFlash when bitmaps is true and by ReadBack when it
// is not. A code from OpenDevice is passed on with its message already printed; a failed reading
// prints its own message and gives ExitFailure.
int OpenAndRead(const LinkOptions& options, DeviceSession& session, LabelStore& store, bool bitmaps, std::ostream& err)
{
    if (const int code = OpenDevice(options, session, err))
        return code;
    const FlowResult read = session.Run([&](DataFlashEngine& engine) {
        FlowObserver quiet;
        return bitmaps ? store.ReadFlash(engine, quiet) : store.ReadBack(engine, quiet);
    });
    if (read)
        return ExitSuccess;
    err << read.message << '\n';
    return ExitFailure;
}

// The rows are applied after the reading, so they have the last word, and a source without a row
// keeps the label that came from the device. Such a label may not be the whole text, which is why
// those slots alone are examined and warned about. The warnings leave the exit code at success; a
// reading that fails does not.
int OpenAndApply(const LinkOptions& options, DeviceSession& session, LabelStore& store, const LabelStyle& style,
                 const std::vector<LabelRow>& rows, bool bitmaps, std::ostream& err)
{
    store.Labels().SetStyle(style, EditOrigin::File);
    if (const int code = OpenAndRead(options, session, store, bitmaps, err))
        return code;
    ApplyRows(rows, store.Labels(), EditOrigin::File);
    WarnCuts(store, err);
    // Starts from the bindings, not the rows, so an empty file makes every bound slot unlisted.
    std::vector<int> unlisted;
    for (const SlotBinding& binding : SlotBindings)
        if (std::none_of(rows.begin(), rows.end(), [&](const LabelRow& row) { return row.slot == binding.Slot; }))
            unlisted.push_back(binding.Slot);
    std::vector<int> recordForms;
    // False means that the device could not be read, not that a doubtful name was found; the
    // findings come back in recordForms.
    if (!NamesMayBeRecordForm(session, store, unlisted, recordForms, err))
        return ExitFailure;
    for (int slot : recordForms)
        err << ToolName << ": warning: " << SlotName(slot) << " has no row; the name it holds, \""
            << store.Labels().Text(slot)
            << "\", may be only the record's form of its label ('?' for characters a name record cannot hold): "
               "its picture on the device shows another text, and is drawn from the name here (give the source a "
               "row with its whole text to keep it)\n";
    return ExitSuccess;
}

// Adds to found the slots whose name may be a reduced form of the real label. The cheap test comes
// first: a name without '?' has lost nothing that way, so "CAM 1" is passed over and "CAM ?" is
// looked into. Found is appended to and not cleared. The result is false only when the bitmaps had
// to be read and could not be.
bool NamesMayBeRecordForm(DeviceSession& session, LabelStore& store, const std::vector<int>& slots,
                          std::vector<int>& found, std::ostream& err)
{
    using R = LabelFlashImage::RegionId;
    std::vector<int> questioned;
    for (int slot : slots)
        if (BindingOfSlot(slot) && store.Labels().Text(slot).find('?') != std::string::npos)
            questioned.push_back(slot);
    if (questioned.empty())
        return true;
    // The bitmaps are fetched only if at least one questioned slot's is not known yet, and then in
    // one reading for them all. A store already filled with bitmaps by OpenAndRead need not go to
    // the device again.
    if (std::any_of(questioned.begin(), questioned.end(),
                    [&](int slot) { return !store.Contents().Known(R::Bitmaps, slot); })) {
        const FlowResult read = session.Run([&](DataFlashEngine& engine) {
            FlowObserver quiet;
            return store.Flash().ReadBitmaps(engine, quiet);
        });
        if (!read) {
            err << read.message << '\n';
            return false;
        }
    }
    // The question below weighs the label against the picture held, so the labels are rendered
    // first, with the style and rows now in the store.
    store.Render();
    for (int slot : questioned)
        if (store.Document().NameMayBeRecordForm(slot, store.Contents()))
            found.push_back(slot);
    return true;
}

// Reads and checks a label-set file; warnings and the error go to `err` as
// "FILE: line N: ...". ExitSuccess, or ExitBadUsage.
int LoadLabelFile(const std::string& path, std::vector<LabelRow>& rows, std::ostream& err)
{
    std::string content, why;
    if (!ReadWholeFile(path, content, why)) {
        err << ToolName << ": " << path << ": " << why << '\n';
        return ExitBadUsage;
    }
    LabelFileProblem error;
    std::vector<LabelFileProblem> warnings;
    // The result is kept until the warnings are out, so a file that fails still shows them ahead
    // of its error.
    const bool ok = ParseLabelSetFile(content, rows, error, warnings);
    // A warning about a row's label is said once, with the label's cuts.
    for (const LabelFileProblem& warning : warnings)
        if (!warning.ofLabel)
            err << path << ": " << warning.Text() << '\n';
    if (!ok) {
        err << path << ": " << error.Text() << '\n';
        return ExitBadUsage;
    }
    return ExitSuccess;
}

// The file is settled before the style, so a file that cannot be used ends the call before any
// message about fonts.
int LoadFileAndStyle(const std::string& path, const StyleOverrides& overrides, std::vector<LabelRow>& rows,
                     LabelStyle& style, std::ostream& err)
{
    if (const int code = LoadLabelFile(path, rows, err))
        return code;
    return ResolveStyle(overrides, style, err);
}

// Takes the stored settings as the base and lays each given override over them; what is not
// overridden keeps its stored value. Only an unknown face makes it fail, and style has by then
// been filled from the settings, so a caller must not use it without checking the code.
int ResolveStyle(const StyleOverrides& overrides, LabelStyle& style, std::ostream& err)
{
    const std::vector<std::string> faces = FontRasteriser::ListFaces();
    std::string warning;
    style = StyleOf(LoadStoredSettings(), faces, &warning);
    // With --font given the warning is dropped, because the face chosen from the settings is
    // either replaced below or the command is refused.
    if (!warning.empty() && !overrides.font)
        err << ToolName << ": warning: " << warning << '\n';
    if (overrides.font) {
        const int face = FindFace(faces, *overrides.font);
        if (face < 0) {
            err << ToolName << ": --font \"" << *overrides.font
                << "\" is not an installed face (fc-list : family lists them)\n";
            return ExitBadUsage;
        }
        // Takes the entry from the list of installed faces, not the text as it was typed.
        style.FontName = faces[size_t(face)];
    }
    // Here and below it is the presence of an override that counts, not its value: a bold of false
    // still replaces a stored true.
    if (overrides.size)
        style.FontSize = *overrides.size;
    if (overrides.bold)
        style.FontBold = *overrides.bold;
    if (overrides.adjust)
        style.FontAdjust = *overrides.adjust;
    if (overrides.fixed)
        style.FixedBkgdSize = *overrides.fixed;
    if (overrides.width)
        style.BkgdWidth = *overrides.width;
    return ExitSuccess;
}

// CheckOutputPath and WriteOutput both ask here, so a path that is checked as standard output is
// also written as such.
bool IsStandardOutput(const std::string& path)
{
    return path.empty() || path == "-";
}

// Tests the destination without creating or changing anything. Passing is no promise, since the
// directory can change before the write; WriteOutput reports a failure of its own.
int CheckOutputPath(const std::string& path, std::ostream& err)
{
    if (IsStandardOutput(path))
        return ExitSuccess;
    struct stat st {
    };
    // A stat that fails is no error here: the file usually does not exist yet, and a missing
    // directory is caught by the access test below.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        err << ToolName << ": " << path << " is a directory\n";
        return ExitBadUsage;
    }
    const size_t slash = path.find_last_of('/');
    // "labels.csv" gives ".", "/labels.csv" gives "/" and "out/labels.csv" gives "out". The root
    // needs its own case because the part before its slash is empty.
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        err << ToolName << ": cannot write " << path << ": " << dir << ": " << std::strerror(errno) << '\n';
        return ExitBadUsage;
    }
    return ExitSuccess;
}

// Accepts the ending in either case, so "A.PNG" passes, and needs something before it, so ".png"
// alone does not. An empty path is refused here, although CheckOutputPath would take it as
// standard output.
int CheckPictureOutput(const std::string& path, std::ostream& err)
{
    const std::string extension = path.size() > 4 ? path.substr(path.size() - 4) : "";
    if (path != "-" && !(extension.size() == 4 && extension[0] == '.' && std::tolower(extension[1]) == 'p' &&
                         std::tolower(extension[2]) == 'n' && std::tolower(extension[3]) == 'g')) {
        err << ToolName << ": -o " << path
            << ": the picture is written as PNG only; name a .png file, or - for standard output\n";
        return ExitBadUsage;
    }
    return CheckOutputPath(path, err);
}

// The picture is encoded whole in memory first, so a failed encoding leaves the destination
// untouched.
int WritePicture(const std::string& path, const RgbImage& picture, std::ostream& out, std::ostream& err)
{
    std::string png, error;
    if (!EncodePng(picture, png, error)) {
        err << ToolName << ": " << error << '\n';
        return ExitFailure;
    }
    return WriteOutput(path, png, out, err);
}

// Compares what each slot should hold with what was read and returns only those that differ, in
// slot order. The store must have been read before, and Compose changes its image, so this is not
// a mere query.
std::vector<SlotChange> ChangedSlots(LabelStore& store)
{
    store.Compose(); // the image gets what the labels render to; the contents keep what was read
    LabelFlashImage& image = store.Image();
    const FlashContents& held = store.Contents();
    std::vector<SlotChange> changes;
    for (int slot = 0; slot < LabelSlotTable::SlotCount; ++slot) {
        // A slot without a source goes into the comparison with its page alone, its text left
        // unset; a label's text and colour are added only where there is a source.
        IntendedSlot intended{image.Page(slot), std::nullopt, 0};
        if (!SourceCaption(slot).empty()) {
            intended.text = store.Labels().Text(slot);
            intended.colour = store.Labels().Colour(slot);
        }
        const SlotDiff diff = DiffSlot(intended, HeldSlot::Of(held, slot));
        if (!diff.Equal())
            changes.push_back({slot, diff});
    }
    return changes;
}

namespace
{
// How the page a slot should have differs from the one read: the colours a
// user knows first, the codes the page holds after them.
std::string PictureText(const PictureDifference& picture, const std::optional<uint32_t>& colour)
{
    std::string text;
    const LabelHeader& want = picture.intended;
    const LabelHeader& got = picture.held;
    auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    // Either code alone makes it another ink. The codes are printed held first, then wanted, the
    // same order as in the parts below.
    if (want.Chroma != got.Chroma || want.Luma != got.Luma) {
        char codes[64];
        std::snprintf(codes, sizeof codes, "(colour code %02X %02X instead of %02X %02X)", got.Chroma, got.Luma,
                      want.Chroma, want.Luma);
        add((colour ? "ink not " + ColourValueText(*colour) + " " : std::string("another ink ")) + codes);
    }
    // The header stores half the width, so both are doubled for the reader: 20 held and 24 wanted
    // gives "background 40 px instead of 48".
    if (want.HalfBkgdWidth != got.HalfBkgdWidth)
        add("background " + std::to_string(2 * got.HalfBkgdWidth) + " px instead of " +
            std::to_string(2 * want.HalfBkgdWidth));
    if (want.LastRow != got.LastRow)
        add("last row " + std::to_string(got.LastRow) + " instead of " + std::to_string(want.LastRow));
    // The count is given only when it is not zero, as the headers can differ while the pixels
    // agree.
    if (picture.pixels)
        add(std::to_string(picture.pixels) + (picture.pixels == 1 ? " pixel differs" : " pixels differ"));
    return text;
}

} // namespace

std::string SlotName(int slot)
{
    const std::string caption = SourceCaption(slot);
    return "slot " + std::to_string(slot) + " (" + (caption.empty() ? "no source" : caption) + ")";
}

// Joins the parts with "; " because the picture part already uses ", " inside itself. A slot named
// "CAM" that should be "CAM 1" gives: name "CAM" instead of "CAM 1", after the slot's own name.
std::string DescribeChange(const SlotChange& change, const LabelStore& store)
{
    std::string what;
    auto add = [&](const std::string& part) { what += (what.empty() ? "" : "; ") + part; };
    // Without a source there is no label colour to name, and PictureText then says "another ink"
    // and the codes.
    const std::optional<uint32_t> colour =
        SourceCaption(change.slot).empty() ? std::nullopt : std::optional(store.Labels().Colour(change.slot));
    // An erased part is said as such: its bytes (0xFF) mean nothing to a person.
    if (change.diff.picture)
        add(change.diff.picture->erased ? std::string("picture erased")
                                        : "picture: " + PictureText(*change.diff.picture, colour));
    if (change.diff.name)
        add((change.diff.name->erased ? std::string("name erased") : "name \"" + change.diff.name->held + "\"") +
            " instead of \"" + change.diff.name->intended + "\"");
    if (change.diff.colour)
        add((change.diff.colour->erased ? std::string("colour erased")
                                        : "colour " + ColourValueText(change.diff.colour->held)) +
            " instead of " + ColourValueText(change.diff.colour->intended));
    return SlotName(change.slot) + ": " + what;
}

// One erased part is enough, even if the others differ in the ordinary way or not at all.
bool ErasedPart(const SlotChange& change)
{
    return (change.diff.picture && change.diff.picture->erased) || (change.diff.name && change.diff.name->erased) ||
           (change.diff.colour && change.diff.colour->erased);
}

// Gives the same differences as DescribeChange in a form for programs. A part that does not differ
// stays null; a part that is erased is an object whose held value is null, so the two can be told
// apart. The picture is a plain string in both cases.
nlohmann::json ChangeJson(const SlotChange& change, const LabelStore& store)
{
    using nlohmann::json;
    const std::optional<uint32_t> colour =
        SourceCaption(change.slot).empty() ? std::nullopt : std::optional(store.Labels().Colour(change.slot));
    json j = {{"slot", change.slot},
              {"source", SourceCaption(change.slot)},
              {"picture", change.diff.picture
                              ? json(change.diff.picture->erased ? std::string("erased")
                                                                 : PictureText(*change.diff.picture, colour))
                              : json(nullptr)},
              {"erased", ErasedPart(change)},
              {"name", nullptr},
              {"colour", nullptr}};
    // The list of pairs, each beginning with a string, becomes a JSON object and not an array.
    if (change.diff.name)
        j["name"] = {{"held", change.diff.name->erased ? json(nullptr) : json(change.diff.name->held)},
                     {"intended", change.diff.name->intended},
                     {"erased", change.diff.name->erased}};
    if (change.diff.colour)
        j["colour"] = {
            {"held", change.diff.colour->erased ? json(nullptr) : json(ColourValueText(change.diff.colour->held))},
            {"intended", ColourValueText(change.diff.colour->intended)},
            {"erased", change.diff.colour->erased}};
    return j;
}

// A stream without a buffer discards what is put into it, so callers can print without testing for
// quiet. It is static because the reference returned must outlive the call.
std::ostream& Info(const LinkOptions& options, std::ostream& err)
{
    static std::ostream nowhere(nullptr);
    return options.quiet ? nowhere : err;
}

// Writes the data exactly as given, with no line end added. A file that cannot be written counts
// as bad usage, the same code CheckOutputPath gives for a path it refuses.
int WriteOutput(const std::string& path, const std::string& data, std::ostream& out, std::ostream& err)
{
    if (IsStandardOutput(path)) {
        out << data << std::flush;
        return ExitSuccess;
    }
    std::string why;
    if (!WriteFileAtomically(path, data, why)) {
        err << ToolName << ": " << path << ": " << why << '\n';
        return ExitBadUsage;
    }
    return ExitSuccess;
}

// Only looks up the cuts and cannot render, the store being const; the store must have been
// rendered since its labels last changed, as WarnCuts does.
void WarnCut(const LabelStore& store, int slot, std::ostream& err)
{
    const LabelCuts& cuts = store.Cuts(slot);
    if (cuts.Any())
        err << ToolName << ": warning: slot " << slot << " (" << SourceCaption(slot) << ") \""
            << store.Labels().Text(slot) << "\": " << cuts.Text() << '\n';
}

void WarnCuts(LabelStore& store, std::ostream& err)
{
    store.Render();
    for (const SlotBinding& binding : SlotBindings)
        WarnCut(store, binding.Slot, err);
}

void ShowWriteNotes(const WriteReport& report, std::ostream& err)
{
    for (const std::string& note : report.notes)
        err << ToolName << ": " << note << '\n';
    for (const std::string& warning : report.warnings)
        err << ToolName << ": warning: " << warning << '\n';
}

// Holds a reference to err, so the stream must outlive this object. Each message is flushed so
// that it shows while the work is still going on.
MessagesTo::MessagesTo(std::ostream& err)
    : MessageRecorder([&err](const std::string& text) { err << text << '\n'
                                                            << std::flush; })
{
}

// The terminal test is made on the process's standard error, whatever stream err is; redirected to
// a file, it gets no bar.
TerminalProgress::TerminalProgress(std::ostream& err, bool show) : err_(err), show_(show && ::isatty(STDERR_FILENO)) {}

// The bar leaves the cursor on its own line, so a line end is owed, but only if a bar was drawn.
TerminalProgress::~TerminalProgress()
{
    if (drawn_)
        err_ << '\n';
}

void TerminalProgress::Advanced(const WriteProgress& progress)
{
    constexpr int BarWidth = 40;
    // The words are padded to the same ten characters so that the bar stays in place when the
    // phase changes. Any other phase gives null and draws nothing.
    const char* doing = progress.phase == FlowPhase::Erase     ? "erasing   "
                        : progress.phase == FlowPhase::Program ? "writing   "
                        : progress.phase == FlowPhase::Verify  ? "verifying "
                                                               : nullptr;
    // The test on the total also guards the division below.
    if (!show_ || progress.total <= 0 || !doing)
        return;
    // Rounds down, so the bar is full only at the end: 5 of 12 gives 200 / 12 = 16 marks and 24
    // dots. Done has to lie between 0 and total, or one of the two lengths would be negative.
    const int filled = progress.done * BarWidth / progress.total;
    // The carriage return draws each state over the one before, and the flush is needed because no
    // line end follows.
    err_ << '\r' << doing << '[' << std::string(size_t(filled), '#') << std::string(size_t(BarWidth - filled), '.')
         << "] " << progress.done << '/' << progress.total << std::flush;
    drawn_ = true;
}
