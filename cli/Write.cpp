// write: a label-set file rendered with the stored style, written with the
// editor's write flow, then what the read-back gave compared with what was
// written.
#include "cli/Commands.h"
#include "cli/HeadlessLabels.h"
#include "cli/Session.h"
#include "cli/Style.h"
#include "platform/CodePage.h"

#include <algorithm>
#include <ostream>
#include <unistd.h>

namespace
{
constexpr int BarWidth = 40;

void DrawBar(std::ostream& err, int position, int max)
{
    const int filled = max > 0 ? position * BarWidth / max : 0;
    err << "\rwriting label pages [" << std::string(size_t(filled), '#') << std::string(size_t(BarWidth - filled), '.')
        << "] " << position << "/" << max << std::flush;
}
} // namespace

int RunWrite(const WriteOptions& options, std::ostream& out, std::ostream& err)
{
    LabelSet set;
    LabelStyle style;
    if (const int code = LoadSetAndStyle(options.file, options.link.configDir, options.style, set, style, err))
        return code;
    Session session(err);
    if (const int code = session.Open(options.link))
        return code;

    // As the editor starts: the device's names and colours first, so that a
    // source without a row keeps them.
    HeadlessLabels labels;
    if (!ReadLabelSet(labels.transfer, session.Engine(), session.Link()))
        return ExitFailure;
    labels.TakeUnterminatedNames();
    labels.Apply(set);
    labels.Render(style);
    const LabelSet written = labels.Current();

    bool barShown = false;
    if (options.progress && ::isatty(STDERR_FILENO)) {
        labels.progress.onChange = [&](PlainProgressBar& bar) {
            DrawBar(err, bar.Position(), bar.Max());
            barShown = true;
        };
    }
    const bool ok = WriteLabelSet(labels.transfer, session.Engine(), session.Link());
    if (barShown)
        err << '\n';
    if (!ok)
        return ExitFailure; // the flow has shown its message

    int differences = 0;
    for (const LabelRow& row : written.rows) {
        const std::string where = "slot " + std::to_string(row.slot) + " (" + SourceCaption(row.slot) + ")";
        const std::string ansi = ToAnsi(row.text);
        const auto record = labels.image.NameRecordOf(row.slot);
        const auto name = labels.image.NameOf(row.slot);
        if (ansi.size() >= NameRecord::Size) {
            if (name || !std::equal(record.begin(), record.end(), ansi.begin())) {
                err << where << ": name written as its first 32 characters, read back \""
                    << FromAnsi(std::string(record.begin(), record.end())) << "\"\n";
                ++differences;
            } else {
                err << ToolName << ": note: " << where << ": the name has " << DecodeUtf8(row.text).size()
                    << " characters; it is stored as its first 32 without terminator and does not read back\n";
            }
        } else if (!name || *name != row.text) {
            err << where << ": name written \"" << row.text << "\", read back "
                << (name ? "\"" + *name + "\"" : std::string("no name")) << '\n';
            ++differences;
        }
        const uint32_t colour = labels.image.ColourOf(row.slot);
        if (colour != row.colour) {
            err << where << ": colour written " << ColourValueText(row.colour) << ", read back "
                << ColourValueText(colour) << '\n';
            ++differences;
        }
    }

    out << "wrote the labels of " << written.rows.size() << " sources (" << set.rows.size() << " from " << options.file
        << ") to " << session.Address() << " in " << DescribeStyle(style) << '\n';
    if (differences) {
        out << "read back: " << differences << " differences from what was written\n";
        return ExitFailure;
    }
    out << "read back: every name and colour as written\n";
    return ExitSuccess;
}
