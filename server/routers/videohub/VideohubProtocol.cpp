/*
 * Cuts a text stream into lines and the lines into blocks, and writes the request blocks a client
 * sends. Feed gathers bytes in line_ and passes complete lines to Line, which uses place_ to know
 * whether it is between blocks, inside a known one or skipping another. StartBlock opens block_,
 * DataLine fills it, and EndBlock hands it to the caller at a blank line or the next header. Port
 * counts from a device block are remembered and bound the indexes in later blocks, so the order of
 * blocks matters. Finish ends the stream and resets everything.
 */
#include "server/routers/videohub/VideohubProtocol.h"

#include "platform/CodePage.h"

#include <algorithm>
#include <numeric>

namespace
{
constexpr char LineEnd = '\n';
// Five digits, at most 99999, always fit std::stoi's int, so it cannot throw.
constexpr size_t MaxIndexDigits = 5;

struct KnownBlock {
    const char* header;
    VideohubBlockKind kind;
};
constexpr KnownBlock KnownBlocks[] = {
    {"PROTOCOL PREAMBLE", VideohubBlockKind::Preamble},         {"VIDEOHUB DEVICE", VideohubBlockKind::Device},
    {"INPUT LABELS", VideohubBlockKind::InputLabels},           {"OUTPUT LABELS", VideohubBlockKind::OutputLabels},
    {"VIDEO OUTPUT ROUTING", VideohubBlockKind::OutputRouting},
};

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Text of blanks alone gives an empty string, which Line takes as the end of a block.
std::string Trimmed(const std::string& s)
{
    size_t first = 0, last = s.size();
    while (first < last && IsBlank(s[first]))
        ++first;
    while (last > first && IsBlank(s[last - 1]))
        --last;
    return s.substr(first, last - first);
}

// A header: capitals, digits and spaces after a capital, then the colon.
bool IsHeader(const std::string& line)
{
    // The first letter and the small letters tell a header from data: "INPUT LABELS:" is one,
    // while "Model name:" with no value and a row starting with a digit are not.
    if (line.size() < 2 || line.back() != ':' || line.front() < 'A' || line.front() > 'Z')
        return false;
    return std::all_of(line.begin(), line.end() - 1,
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_'; });
}

bool AllDigits(const std::string& s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// UTF-8 when it is valid UTF-8, else each byte a Latin-1 character.
std::string TextOfBytes(const std::string& bytes)
{
    // The round trip is the test: bytes that come back unchanged are kept as they are.
    return EncodeUtf8(DecodeUtf8(bytes)) == bytes ? bytes : FromAnsi(bytes);
}
} // namespace

uint64_t VideohubDecoded::Drops() const
{
    return std::accumulate(drops.begin(), drops.end(), uint64_t{0});
}

void VideohubDecoded::Clear()
{
    *this = VideohubDecoded();
}

void VideohubDecoder::Feed(std::span<const uint8_t> bytes, VideohubDecoded& out)
{
    for (const uint8_t byte : bytes) {
        const char c = static_cast<char>(byte);
        if (c == LineEnd) {
            // The end of an overlong line just clears the flag. Line never sees it, so it is not
            // in out.lines and cannot end a block.
            if (lineTooLong_)
                lineTooLong_ = false;
            else
                Line(std::move(line_), out);
            // line_ may have been moved from, so it is emptied before the next line.
            line_.clear();
            continue;
        }
        if (lineTooLong_)
            continue;
        line_ += c;
        // Tested after adding, so a line of exactly VideohubMaxLineBytes passes. The next byte
        // drops it, counted once because the flag skips the rest.
        if (line_.size() > VideohubMaxLineBytes) {
            ++out.drops[static_cast<size_t>(RouterDrop::Oversized)];
            lineTooLong_ = true;
            line_.clear();
        }
    }
}

// A block still open is counted and discarded, not delivered, since more of its lines may have
// been due.
void VideohubDecoder::Finish(VideohubDecoded& out)
{
    if (place_ == Place::InBlock)
        ++out.drops[static_cast<size_t>(RouterDrop::Truncated)];
    *this = VideohubDecoder();
}

void VideohubDecoder::Line(std::string line, VideohubDecoded& out)
{
    ++out.lines;
    // Lines ending in CR LF are accepted as well as those ending in LF.
    while (!line.empty() && line.back() == '\r')
        line.pop_back();
    // Decisions use the trimmed text; `line` keeps its trailing blanks, which may belong to a
    // label.
    const std::string text = Trimmed(line);
    if (text.empty()) {
        if (place_ == Place::InBlock)
            EndBlock(out);
        place_ = Place::Between;
        garbageCounted_ = false;
        return;
    }
    // Tested before place_, so a header also ends the skipping of an unknown block.
    if (IsHeader(text)) {
        // A header where a blank line was due ends the block before it.
        if (place_ == Place::InBlock)
            EndBlock(out);
        StartBlock(text.substr(0, text.size() - 1), out);
        return;
    }
    // Replies count just between blocks; elsewhere the same words are ordinary lines. A reply is
    // complete in itself and leaves place_ alone.
    if (place_ == Place::Between && (text == "ACK" || text == "NAK")) {
        VideohubBlock reply;
        reply.kind = text == "ACK" ? VideohubBlockKind::Ack : VideohubBlockKind::Nak;
        reply.header = text;
        out.blocks.push_back(std::move(reply));
        return;
    }
    switch (place_) {
    case Place::Between:
        // A run of stray lines is one drop; a blank line or a header starts the next run.
        if (!garbageCounted_)
            ++out.drops[static_cast<size_t>(RouterDrop::Garbage)];
        garbageCounted_ = true;
        return;
    case Place::Skipping: return;
    case Place::InBlock:
        // Further lines are dropped and counted one by one, while the block is still delivered
        // with what it has.
        if (blockLines_ >= VideohubMaxBlockLines) {
            ++out.drops[static_cast<size_t>(RouterDrop::Oversized)];
            return;
        }
        // text is not empty, so the search below finds a character and substr gets a valid
        // position.
        ++blockLines_;
        // The label keeps its blanks: only those before the index go.
        DataLine(line.substr(line.find_first_not_of(" \t")), out);
        return;
    }
}

void VideohubDecoder::StartBlock(const std::string& header, VideohubDecoded& out)
{
    garbageCounted_ = false;
    const auto known = std::find_if(std::begin(KnownBlocks), std::end(KnownBlocks),
                                    [&](const KnownBlock& k) { return header == k.header; });
    // The lines of an unknown block are passed over without counting as garbage; the block itself
    // is counted once.
    if (known == std::end(KnownBlocks)) {
        ++out.skippedBlocks;
        place_ = Place::Skipping;
        return;
    }
    block_ = VideohubBlock();
    block_.kind = known->kind;
    block_.header = header;
    blockLines_ = 0;
    place_ = Place::InBlock;
}

void VideohubDecoder::EndBlock(VideohubDecoded& out)
{
    // Counts take effect when the block ends. A negative one means the block gave none, and the
    // last known count stays.
    if (block_.kind == VideohubBlockKind::Device) {
        if (block_.inputs >= 0)
            inputs_ = block_.inputs;
        if (block_.outputs >= 0)
            outputs_ = block_.outputs;
    }
    out.blocks.push_back(std::move(block_));
    // Starts from a fresh block, as the old one was moved into the result.
    block_ = VideohubBlock();
    place_ = Place::Between;
}

// Turns text into a port number, or counts one drop and returns false. With a count of 40 it takes
// 0 to 39; with a negative count, meaning not yet known, VideohubMaxPorts is the bound.
bool VideohubDecoder::PortIndex(const std::string& text, int count, int& index, VideohubDecoded& out)
{
    if (!AllDigits(text) || text.size() > MaxIndexDigits) {
        ++out.drops[static_cast<size_t>(RouterDrop::Malformed)];
        return false;
    }
    index = std::stoi(text);
    if (index >= (count >= 0 ? count : VideohubMaxPorts)) {
        ++out.drops[static_cast<size_t>(RouterDrop::OutOfRange)];
        return false;
    }
    return true;
}

void VideohubDecoder::DataLine(const std::string& line, VideohubDecoded& out)
{
    switch (block_.kind) {
    case VideohubBlockKind::Preamble:
    case VideohubBlockKind::Device: {
        // The first colon splits the line, so a value may contain more of them.
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            ++out.skippedLines;
            return;
        }
        const std::string key = Trimmed(line.substr(0, colon));
        const std::string value = Trimmed(line.substr(colon + 1));
        // A number of ports may equal VideohubMaxPorts, unlike an index, which must stay below it.
        // A refused value leaves the field as it was.
        auto count = [&](int& into) {
            if (!AllDigits(value) || value.size() > MaxIndexDigits)
                ++out.drops[static_cast<size_t>(RouterDrop::Malformed)];
            else if (std::stoi(value) > VideohubMaxPorts)
                ++out.drops[static_cast<size_t>(RouterDrop::OutOfRange)];
            else
                into = std::stoi(value);
        };
        if (block_.kind == VideohubBlockKind::Preamble && key == "Version")
            block_.version = TextOfBytes(value);
        else if (block_.kind == VideohubBlockKind::Preamble)
            ++out.skippedLines;
        else if (key == "Device present")
            block_.present = TextOfBytes(value);
        else if (key == "Model name")
            block_.model = TextOfBytes(value);
        else if (key == "Friendly name")
            block_.friendlyName = TextOfBytes(value);
        else if (key == "Unique ID")
            block_.uniqueId = TextOfBytes(value);
        else if (key == "Video inputs")
            count(block_.inputs);
        else if (key == "Video outputs")
            count(block_.outputs);
        else
            ++out.skippedLines;
        return;
    }
    case VideohubBlockKind::InputLabels:
    case VideohubBlockKind::OutputLabels: {
        // Split at the first space: "3 Camera 1" is port 3 with the label "Camera 1", and "3 " is
        // an empty label. A "3" without the space is Malformed.
        const size_t space = line.find(' ');
        if (space == std::string::npos) {
            ++out.drops[static_cast<size_t>(RouterDrop::Malformed)];
            return;
        }
        int index = 0;
        const int count = block_.kind == VideohubBlockKind::InputLabels ? inputs_ : outputs_;
        if (PortIndex(line.substr(0, space), count, index, out))
            block_.labels.emplace_back(index, TextOfBytes(line.substr(space + 1)));
        return;
    }
    case VideohubBlockKind::OutputRouting: {
        // Blanks carry no meaning in a route, so here both ends are trimmed, unlike in a label.
        const std::string text = Trimmed(line);
        const size_t space = text.find(' ');
        if (space == std::string::npos) {
            ++out.drops[static_cast<size_t>(RouterDrop::Malformed)];
            return;
        }
        int output = 0, input = 0;
        const std::string inputText = Trimmed(text.substr(space + 1));
        // Checked before either index, so "3 4 x" fails here as Malformed, because "4 x" is not a
        // number.
        if (!AllDigits(inputText)) {
            ++out.drops[static_cast<size_t>(RouterDrop::Malformed)];
            return;
        }
        // The && stops at a bad output, so a line with two bad ports counts as one drop.
        if (PortIndex(text.substr(0, space), outputs_, output, out) && PortIndex(inputText, inputs_, input, out))
            block_.routes.emplace_back(output, input);
        return;
    }
    // The kinds in KnownBlocks all have a case above; this covers the remaining ones.
    default: ++out.skippedLines; return;
    }
}

// The empty line closes the block, the same rule Line reads by.
std::string VideohubBlockRequest(const std::string& header)
{
    return header + ":\n\n";
}

std::string VideohubPing()
{
    return VideohubBlockRequest("PING");
}

// Output 0 fed from input 3 is the row "0 3". Rows keep the caller's order, and an empty list
// leaves a header and blank line, the same text as VideohubBlockRequest.
std::string VideohubRouteRequest(const std::vector<std::pair<int, int>>& outputToInput)
{
    std::string block = "VIDEO OUTPUT ROUTING:\n";
    for (const auto& [output, input] : outputToInput)
        block += std::to_string(output) + " " + std::to_string(input) + "\n";
    return block + "\n";
}

// A label goes in as it is, so it has to be a single line: a line end inside it would end the row
// early.
std::string VideohubLabelRequest(bool inputs, const std::vector<std::pair<int, std::string>>& labels)
{
    std::string block = inputs ? "INPUT LABELS:\n" : "OUTPUT LABELS:\n";
    for (const auto& [index, label] : labels)
        block += std::to_string(index) + " " + label + "\n";
    return block + "\n";
}
