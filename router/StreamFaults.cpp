/*
 * Decides, for each write, which faults happen and what they look like; carrying them out is left
 * to the caller. Draw takes its yes-or-no numbers from `rng_`, while sizes, positions and junk
 * come from `detail_`, so the shape of one fault doesn't shift whether later ones happen.
 */
#include "router/StreamFaults.h"

namespace
{
constexpr uint8_t Dle = 0x10;
constexpr size_t MostGarbageBytes = 48;
constexpr uint64_t DetailStreamKey = 0xD1B54A32D192ED03ull;
} // namespace

StreamFaults::StreamFaults(const StreamFaultSettings& settings, GarbageKind garbage)
    : settings_(settings), garbageKind_(garbage), rng_(settings.seed), detail_(settings.seed ^ DetailStreamKey)
{
}

double StreamFaults::Uniform()
{
    // Keeps the top 53 bits, as many as a double holds exactly, for a result from 0 to just below
    // 1. So probability 0 doesn't fire and 1 does every time.
    return static_cast<double>(rng_() >> 11) * 0x1.0p-53;
}

std::string StreamFaults::Garbage()
{
    std::string junk;
    const size_t n = 1 + detail_() % MostGarbageBytes;
    if (garbageKind_ == GarbageKind::Bytes) {
        while (junk.size() < n) {
            const uint8_t b = static_cast<uint8_t>(detail_());
            if (b != Dle)
                junk += static_cast<char>(b);
        }
        return junk;
    }
    // Lower case and punctuation other than ':', in lines, then the blank line.
    static constexpr char Alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789 .,;-_#*!?";
    while (junk.size() < n) {
        junk += detail_() % 12 == 0 ? '\n' : Alphabet[detail_() % (sizeof Alphabet - 1)];
    }
    return junk + "\n\n";
}

StreamFaults::Plan StreamFaults::Draw(std::string write)
{
    // All five are drawn before any is used, even for a drop, so each write moves `rng_` on by
    // five.
    const double drop = Uniform(), garbage = Uniform(), split = Uniform(), merge = Uniform(), corrupt = Uniform();
    Plan plan;
    if (drop < settings_.dropConnection) {
        plan.drop = true;
        return plan;
    }
    if (garbage < settings_.garbage)
        plan.garbage = Garbage();
    if (corrupt < settings_.corrupt && !write.empty()) {
        write[detail_() % write.size()] ^= static_cast<char>(1u << (detail_() % 8));
        plan.corrupted = true;
    }
    if (split < settings_.split && write.size() > 1) {
        const size_t pieces = 2 + detail_() % 3;
        size_t at = 0;
        for (size_t i = 1; i < pieces && at < write.size() - 1; ++i) {
            const size_t left = write.size() - at;
            // Leaves at least one byte for the last piece. With 10 bytes and 3 pieces wanted, a
            // first cut of 9 ends the loop, and the write goes out as 9 and 1.
            const size_t n = 1 + detail_() % (left - 1);
            plan.pieces.push_back(write.substr(at, n));
            at += n;
        }
        plan.pieces.push_back(write.substr(at));
    } else
        plan.pieces.push_back(std::move(write));
    plan.merge = merge < settings_.merge;
    return plan;
}
