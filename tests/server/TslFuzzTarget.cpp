// A libFuzzer entry for the display protocol decoder (built with clang only).
// The first byte chooses: odd, the rest is one datagram; even, the rest is a
// stream fed in reads of (first byte / 2 + 1) bytes. Broken promises trap.
#include "server/tsl/TslProtocol.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::span<const uint8_t> input(data + 1, size - 1);
    TslDecoded out;
    if (data[0] & 1) {
        DecodeTslDatagram(input, out);
        if (out.packets + out.Drops() != 1 || (out.Drops() != 0 && !out.messages.empty()))
            __builtin_trap();
        return 0;
    }
    TslStreamDecoder decoder;
    const size_t read = data[0] / 2 + 1u;
    for (size_t at = 0; at < input.size(); at += read) {
        decoder.Feed(input.subspan(at, std::min(read, input.size() - at)), out);
        if (decoder.Buffered() > TslMaxPacketBytes)
            __builtin_trap();
    }
    decoder.Finish(out);
    return 0;
}
