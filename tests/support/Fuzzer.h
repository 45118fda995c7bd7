#pragma once
// Seeded random inputs for the fuzz tests: draws, bytes that a format gives
// a meaning to (more often than chance would give them), and mutations of a
// valid input. A seed gives the same inputs on every run, so a finding is
// found again by running the test again.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

class Fuzzer
{
  public:
    // `telling`: the bytes the format under test gives a meaning to.
    Fuzzer(uint64_t seed, std::initializer_list<uint8_t> telling) : random_(seed), telling_(telling) {}

    // 0 to n - 1; 0 for n = 0.
    size_t Below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
    bool OneIn(size_t n) { return Below(n) == 0; }
    template <typename List> const auto& Pick(const List& from) { return from[Below(std::size(from))]; }

    // A telling byte one time in four, else any byte.
    uint8_t Byte() { return OneIn(4) ? telling_[Below(telling_.size())] : static_cast<uint8_t>(Below(256)); }

    // Up to `maxSize` bytes of Byte().
    template <typename Container = std::vector<uint8_t>> Container RandomBytes(size_t maxSize)
    {
        Container b(Below(maxSize + 1), 0);
        for (auto& x : b)
            x = static_cast<typename Container::value_type>(Byte());
        return b;
    }

    // One to four edits of `b`: a bit flipped, a byte replaced, inserted or
    // removed, the input cut short, a piece of it repeated elsewhere; with
    // `words` also a word inserted, or put in place of a few bytes.
    template <typename Container> Container Mutate(Container b, const std::vector<std::string_view>& words = {})
    {
        using Value = typename Container::value_type;
        const auto at = [&b](size_t i) { return b.begin() + static_cast<std::ptrdiff_t>(i); };
        for (size_t edits = 1 + Below(4); edits > 0; --edits) {
            const size_t where = Below(b.size());
            switch (Below(words.empty() ? 6 : 8)) {
            case 0:
                if (!b.empty())
                    b[where] = static_cast<Value>(static_cast<uint8_t>(b[where]) ^ (1u << Below(8)));
                break;
            case 1:
                if (!b.empty())
                    b[where] = static_cast<Value>(Byte());
                break;
            case 2: b.insert(at(where), static_cast<Value>(Byte())); break;
            case 3:
                if (!b.empty())
                    b.erase(at(where));
                break;
            case 4: b.resize(Below(b.size() + 1)); break;
            case 5: {
                const size_t from = Below(b.size());
                const Container piece(at(from), at(std::min(b.size(), from + Below(16))));
                b.insert(at(where), piece.begin(), piece.end());
                break;
            }
            case 6: {
                const std::string_view word = Pick(words);
                b.insert(at(where), word.begin(), word.end());
                break;
            }
            case 7: { // in place of as many bytes
                const std::string_view word = Pick(words);
                b.erase(at(where), at(std::min(b.size(), where + word.size())));
                b.insert(at(where), word.begin(), word.end());
                break;
            }
            }
        }
        return b;
    }

    std::mt19937_64& Engine() { return random_; }

  private:
    std::mt19937_64 random_;
    std::vector<uint8_t> telling_;
};
