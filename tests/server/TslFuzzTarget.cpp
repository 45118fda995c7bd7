// A libFuzzer entry for the display protocol decoders (built with clang only).
// The first byte chooses: bits 1-2 the framing (auto, on, off), bits 3-5 the
// versions taken (none: all); bit 0 odd, the rest is one datagram; even, the
// rest is a stream fed in reads of (first byte / 64 + 1) bytes, which must
// decode as it does in one read. Broken promises trap.
#include "server/tsl/TslDatagram.h"
#include "server/tsl/TslProtocol.h"
#include "server/tsl/TslStream.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::span<const uint8_t> input(data + 1, size - 1);
    TslFormat format;
    const TslFraming framings[] = {TslFraming::Auto, TslFraming::On, TslFraming::Off, TslFraming::Auto};
    format.framing = framings[(data[0] >> 1) & 3];
    TslVersions versions = TslVersions::None();
    for (size_t v = 0; v < TslVersionCount; ++v)
        if (data[0] & (8u << v))
            versions = versions.With(TslVersion(v));
    format.versions = versions.Empty() ? TslVersions::All() : versions;
    if (format.framing == TslFraming::On)
        format.versions = format.versions.With(TslVersion::V50);
    TslDecoded out;
    if (data[0] & 1) {
        DecodeTslDatagram(input, format, out);
        if (out.packets + out.Drops() == 0 || (out.packets == 0 && !out.messages.empty()))
            __builtin_trap();
        return 0;
    }
    TslStreamDecoder whole(format);
    TslDecoded once;
    whole.Feed(input, once);
    whole.Finish(once);
    TslStreamDecoder decoder(format);
    const size_t read = data[0] / 64 + 1u;
    for (size_t at = 0; at < input.size(); at += read) {
        decoder.Feed(input.subspan(at, std::min(read, input.size() - at)), out);
        if (decoder.Buffered() > TslMaxPacketBytes)
            __builtin_trap();
    }
    decoder.Finish(out);
    if (out.messages != once.messages || out.drops != once.drops)
        __builtin_trap();
    return 0;
}
