/*
 * Cuts a route pattern into a list of pieces once, in the constructor, and then walks a request's
 * path along that list in Match. Each piece is either literal text or a placeholder with the test
 * for its characters. What the constructor refuses is what lets Match go left to right in one pass
 * and never step back.
 */
#include "server/routes/PathPattern.h"

#include <algorithm>
#include <stdexcept>

namespace
{
bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsNameCharacter(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}
} // namespace

// A slot and an id are whole numbers in decimal; the route reads the number
// (a slot that is no source, an id of nothing: 404). A name is a switcher's
// (letters, digits, '-' and '_'); one no switcher has is a 404.
const std::vector<PlaceholderKind> PlaceholderKinds = {
    {"slot", IsDigit},
    {"id", IsDigit},
    {"name", IsNameCharacter},
};

PathPattern::PathPattern(std::string_view pattern) : text_(pattern)
{
    const auto refuse = [&](const std::string& why) {
        throw std::invalid_argument("the route pattern \"" + text_ + "\" " + why);
    };
    for (size_t at = 0; at < pattern.size();) {
        if (pattern[at] == '}')
            refuse("closes a brace it did not open");
        if (pattern[at] != '{') {
            const size_t end = std::min(pattern.find_first_of("{}", at), pattern.size());
            // The placeholder before would already have taken this character, so the pattern could
            // match nothing: after {slot} a "9" is refused, while ".png" is fine.
            if (!pieces_.empty() && pieces_.back().takes && pieces_.back().takes(pattern[at]))
                refuse("goes on after {" + std::string(pieces_.back().name) + "} with a character it takes");
            pieces_.push_back({std::string(pattern.substr(at, end - at)), {}, nullptr});
            at = end;
            continue;
        }
        const size_t close = pattern.find('}', at);
        if (close == std::string_view::npos)
            refuse("opens a brace it does not close");
        const std::string_view name = pattern.substr(at + 1, close - at - 1);
        const auto kind = std::find_if(PlaceholderKinds.begin(), PlaceholderKinds.end(),
                                       [&](const PlaceholderKind& k) { return k.name == name; });
        if (kind == PlaceholderKinds.end())
            refuse("holds {" + std::string(name) + "}, which is no placeholder");
        if (!pieces_.empty() && pieces_.back().takes)
            refuse("has two placeholders side by side");
        // The name is the one in PlaceholderKinds, not a view into `pattern`, whose characters may
        // be gone when Match hands the name out in its Values.
        pieces_.push_back({"", kind->name, kind->takes});
        at = close + 1;
    }
}

bool PathPattern::Match(std::string_view path, Values* values) const
{
    Values found;
    size_t at = 0;
    for (const Piece& piece : pieces_) {
        if (!piece.takes) {
            // `at` never passes the path's end, so substr cannot throw; a path that is too short
            // gives a shorter piece, which differs.
            if (path.substr(at, piece.literal.size()) != piece.literal)
                return false;
            at += piece.literal.size();
            continue;
        }
        size_t end = at;
        while (end < path.size() && piece.takes(path[end]))
            ++end;
        if (end == at)
            return false;
        found.emplace_back(piece.name, std::string(path.substr(at, end - at)));
        at = end;
    }
    // In "/api/v1/shows/7.csv" {id} stops at the dot, with `at` 15 of 19, so "/api/v1/shows/{id}"
    // does not take the path of the ".csv" route.
    if (at != path.size())
        return false;
    if (values)
        *values = std::move(found);
    return true;
}
