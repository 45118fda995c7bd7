// verify: every page of the three regions read back and compared with what a
// label-set file renders to with the current style.
#include "cli/Tool.h"
#include "platform/CodePage.h"
#include "platform/Profile.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <ostream>

namespace
{
using RegionId = LabelFlashImage::RegionId;

// What differs between the page a slot should have and the one read.
std::string PageDifference(const uint8_t* expected, const uint8_t* read)
{
    std::string text;
    const LabelHeader want = LabelHeader::ReadFrom(expected);
    const LabelHeader got = LabelHeader::ReadFrom(read);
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
    for (int i = LabelHeader::Size; i < LabelPage::Size; ++i)
        pixels += std::popcount(static_cast<unsigned>(expected[i] ^ read[i]));
    if (pixels)
        add(std::to_string(pixels) + (pixels == 1 ? " pixel differs" : " pixels differ"));
    return text;
}

std::string Quoted(const uint8_t* bytes)
{
    std::string text(reinterpret_cast<const char*>(bytes), NameRecord::Size);
    if (const auto end = text.find('\0'); end != std::string::npos)
        text.resize(end);
    return "\"" + FromAnsi(text) + "\"";
}
} // namespace

int RunVerify(const VerifyOptions& options, std::ostream& out, std::ostream& err)
{
    ScopedProfileDirectory config(options.link.configDir);
    std::vector<LabelRow> rows;
    LabelStyle style;
    if (const int code = LoadFileAndStyle(options.file, options.style, rows, style, err))
        return code;
    MessagesTo messages(err);
    DeviceSession session;
    LabelStore store;
    if (const int code = OpenAndApply(options.link, session, store, style, rows, true, err))
        return code;
    // What the device holds is in the contents; the image gets what the file renders to.
    store.Compose();
    LabelFlashImage& image = store.Image();
    const FlashContents& held = store.Contents();

    int differing = 0;
    for (int slot = 0; slot < LabelSlotTable::SlotCount; ++slot) {
        const std::string caption = SourceCaption(slot);
        std::string what;
        auto add = [&](const std::string& part) { what += (what.empty() ? "" : "; ") + part; };
        const uint8_t* expectedPage = image.Page(slot).data();
        const uint8_t* readPage = held.Page(RegionId::Bitmaps, slot);
        if (std::memcmp(expectedPage, readPage, LabelPage::Size) != 0)
            add("picture: " + PageDifference(expectedPage, readPage));
        if (!caption.empty()) {
            // The name is its bytes up to and including the terminator, or all 32.
            const uint8_t* expectedName = image.NameRecordOf(slot).data();
            const uint8_t* readName = held.At(RegionId::Names, slot * NameRecord::Size);
            const size_t length =
                std::min<size_t>(ToAnsi(store.Labels().Text(slot)).size() + 1, size_t(NameRecord::Size));
            if (std::memcmp(expectedName, readName, length) != 0)
                add("name " + Quoted(readName) + " instead of " + Quoted(expectedName));
            const uint8_t* expectedColour = image.ColourRecordOf(slot).data();
            const uint8_t* readColour = held.At(RegionId::Colours, slot * ColourRecord::Size);
            if (std::memcmp(expectedColour, readColour, ColourRecord::Size) != 0)
                add("colour " + ColourValueText(ColourRecord::Decode(std::span<const uint8_t, 4>(readColour, 4))) +
                    " instead of " +
                    ColourValueText(ColourRecord::Decode(std::span<const uint8_t, 4>(expectedColour, 4))));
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
        << image.BitmapSize / LabelPage::Size << " label pages, " << BoundSlotCount
        << " names and colours as expected\n";
    return ExitSuccess;
}
