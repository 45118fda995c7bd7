// verify: every page of the three regions read back and compared with what a
// label-set file renders to with the current style.
#include "cli/Commands.h"
#include "cli/HeadlessLabels.h"
#include "cli/Session.h"
#include "cli/Style.h"
#include "platform/CodePage.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <ostream>

namespace
{
// What differs between the page a slot should have and the one read.
std::string PageDifference(std::span<const uint8_t> expected, std::span<const uint8_t> read)
{
    std::string text;
    const LabelHeader want = LabelHeader::ReadFrom(expected.data());
    const LabelHeader got = LabelHeader::ReadFrom(read.data());
    auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    if (want.HalfBkgdWidth != got.HalfBkgdWidth)
        add("background " + std::to_string(2 * got.HalfBkgdWidth) + " px instead of " +
            std::to_string(2 * want.HalfBkgdWidth));
    if (want.LastRow != got.LastRow)
        add("last row " + std::to_string(got.LastRow) + " instead of " + std::to_string(want.LastRow));
    if (want.Chroma != got.Chroma || want.Luma != got.Luma) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "colour code %02X %02X instead of %02X %02X", got.Chroma, got.Luma,
                      want.Chroma, want.Luma);
        add(buffer);
    }
    int pixels = 0;
    for (size_t i = LabelHeader::Size; i < expected.size(); ++i)
        pixels += std::popcount(static_cast<unsigned>(expected[i] ^ read[i]));
    if (pixels)
        add(std::to_string(pixels) + (pixels == 1 ? " pixel differs" : " pixels differ"));
    return text;
}

std::string Quoted(std::span<const uint8_t> bytes)
{
    std::string text(bytes.begin(), bytes.end());
    if (const auto end = text.find('\0'); end != std::string::npos)
        text.resize(end);
    return "\"" + FromAnsi(text) + "\"";
}
} // namespace

int RunVerify(const VerifyOptions& options, std::ostream& out, std::ostream& err)
{
    LabelSet set;
    LabelStyle style;
    if (const int code = LoadSetAndStyle(options.file, options.link.configDir, options.style, set, style, err))
        return code;
    Session session(err);
    if (const int code = session.Open(options.link))
        return code;

    HeadlessLabels labels;
    std::vector<uint8_t> pages;
    if (!labels.ReadDevice(session.Engine(), session.Link(), pages))
        return ExitFailure;
    // What the device holds now; the image then gets what FILE renders to.
    const std::vector<uint8_t> names = labels.image.NameBuffer;
    const std::vector<uint8_t> colours = labels.image.ColourBuffer;
    labels.TakeUnterminatedNames();
    labels.Apply(set);
    labels.Render(style);
    labels.image.Compose(labels.table);

    int differing = 0;
    for (int slot = 0; slot < LabelSlotTable::SlotCount; ++slot) {
        const std::string caption = SourceCaption(slot);
        std::string what;
        auto add = [&](const std::string& part) { what += (what.empty() ? "" : "; ") + part; };
        const auto expectedPage = labels.image.Page(slot);
        const std::span<const uint8_t> readPage(pages.data() + LabelPage::Size * slot, LabelPage::Size);
        if (!std::equal(expectedPage.begin(), expectedPage.end(), readPage.begin()))
            add("picture: " + PageDifference(expectedPage, readPage));
        if (!caption.empty()) {
            // The name is its bytes up to and including the terminator, or all 32.
            const auto expectedName = labels.image.NameRecordOf(slot);
            const std::span<const uint8_t> readName(names.data() + NameRecord::Size * slot, NameRecord::Size);
            const size_t length = std::min<size_t>(ToAnsi(labels.Box(slot).Text()).size() + 1, NameRecord::Size);
            if (!std::equal(expectedName.begin(), expectedName.begin() + length, readName.begin()))
                add("name " + Quoted(readName) + " instead of " + Quoted(expectedName));
            const auto expectedColour = labels.image.ColourRecordOf(slot);
            const std::span<const uint8_t, ColourRecord::Size> readColour(colours.data() + ColourRecord::Size * slot,
                                                                          ColourRecord::Size);
            if (!std::equal(expectedColour.begin(), expectedColour.end(), readColour.begin()))
                add("colour " + ColourValueText(ColourRecord::Decode(readColour)) + " instead of " +
                    ColourValueText(ColourRecord::Decode(expectedColour)));
        }
        if (!what.empty()) {
            out << "slot " << slot << " (" << (caption.empty() ? "no source" : caption) << "): " << what << '\n';
            ++differing;
        }
    }
    if (differing) {
        out << differing << (differing == 1 ? " slot differs" : " slots differ") << " from " << options.file << " in "
            << DescribeStyle(style) << '\n';
        return ExitFailure;
    }
    out << session.Address() << " holds " << options.file << " in " << DescribeStyle(style) << ": "
        << labels.image.BitmapSize / LabelPage::Size << " label pages, " << BoundSlotCount
        << " names and colours as expected\n";
    return ExitSuccess;
}
