#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A route's path as the table of routes writes it: literal text and
// placeholders in braces, "/api/v1/shows/{id}.csv". A placeholder stands for
// a run of at least one character of its kind (PlaceholderKinds); the rest
// is matched as written, character for character. A pattern matches a path
// whole, without backtracking: a placeholder takes every character of its
// kind that follows, so the text after it must not begin with one (the
// constructor refuses such a pattern, and one with a placeholder it does not
// know).
class PathPattern
{
  public:
    // The values of a path's placeholders, in the pattern's order.
    using Values = std::vector<std::pair<std::string_view, std::string>>;

    // Throws std::invalid_argument for a pattern that is not one.
    explicit PathPattern(std::string_view pattern);

    bool Match(std::string_view path, Values* values = nullptr) const;
    const std::string& Text() const { return text_; }

  private:
    struct Piece {
        std::string literal;           // matched as written; empty for a placeholder
        std::string_view name;         // the placeholder's
        bool (*takes)(char) = nullptr; // the characters of its kind
    };
    std::string text_;
    std::vector<Piece> pieces_;
};

// The placeholders a pattern may hold and the characters each stands for.
struct PlaceholderKind {
    std::string_view name;
    bool (*takes)(char);
};
extern const std::vector<PlaceholderKind> PlaceholderKinds;
