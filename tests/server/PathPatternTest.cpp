// The routes' path patterns: what a pattern matches, the values of its
// placeholders, and the patterns refused.
#include "server/routes/PathPattern.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace
{
struct MatchCase {
    const char* pattern;
    const char* path;
    std::optional<PathPattern::Values> values; // none: no match
};

TEST(PathPattern, MatchesTheWholePathAndGivesThePlaceholdersValues)
{
    using V = PathPattern::Values;
    const std::vector<MatchCase> cases = {
        {"/api/v1/labels", "/api/v1/labels", V{}},
        {"/api/v1/labels", "/api/v1/labels/", std::nullopt},
        {"/api/v1/labels", "/api/v1/label", std::nullopt},
        {"/api/v1/labels/{slot}", "/api/v1/labels/206", V{{"slot", "206"}}},
        {"/api/v1/labels/{slot}", "/api/v1/labels/", std::nullopt},
        {"/api/v1/labels/{slot}", "/api/v1/labels/2x", std::nullopt},
        {"/api/v1/labels/{slot}", "/api/v1/labels/-1", std::nullopt},
        {"/api/v1/labels/{slot}", "/api/v1/labels/%30", std::nullopt},
        {"/api/v1/labels/{slot}", "/api/v1/labels/99999999999999999999", V{{"slot", "99999999999999999999"}}},
        {"/api/v1/labels/{slot}.png", "/api/v1/labels/3.png", V{{"slot", "3"}}},
        {"/api/v1/labels/{slot}.png", "/api/v1/labels/3", std::nullopt},
        {"/api/v1/labels/{slot}", "/api/v1/labels/3.png", std::nullopt},
        // A dot is a dot: no other character stands for it.
        {"/api/v1/labels.csv", "/api/v1/labels/csv", std::nullopt},
        {"/api/v1/preview.png", "/api/v1/preview-png", std::nullopt},
        {"/api/v1/shows/{id}/recall", "/api/v1/shows/12/recall", V{{"id", "12"}}},
        {"/api/v1/shows/{id}/recall", "/api/v1/shows/12/recal", std::nullopt},
        {"/api/v1/shows/{id}/recall", "/api/v1/shows/12/recalls", std::nullopt},
        {"/a/{slot}/b/{id}", "/a/1/b/22", V{{"slot", "1"}, {"id", "22"}}},
        // A switcher's name: letters, digits, '-' and '_', nothing else.
        {"/api/v1/devices/{name}/labels/{slot}", "/api/v1/devices/studio-a_2/labels/3",
         V{{"name", "studio-a_2"}, {"slot", "3"}}},
        {"/api/v1/devices/{name}/labels", "/api/v1/devices/studio.a/labels", std::nullopt},
        {"/api/v1/devices/{name}/labels", "/api/v1/devices/%73tudio/labels", std::nullopt},
        {"/api/v1/devices/{name}/labels", "/api/v1/devices//labels", std::nullopt},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " against " + c.path);
        PathPattern::Values values;
        const bool matched = PathPattern(c.pattern).Match(c.path, &values);
        EXPECT_EQ(matched, c.values.has_value());
        if (c.values) {
            EXPECT_EQ(values, *c.values);
        }
    }
}

TEST(PathPattern, RefusesAPatternItCouldNotMatchAsWritten)
{
    for (const char* pattern : {
             "/api/v1/labels/{page}",   // no such placeholder
             "/api/v1/labels/{slot",    // a brace not closed
             "/api/v1/labels/slot}",    // nor opened
             "/api/v1/{slot}{id}",      // side by side: where would one end?
             "/api/v1/labels/{slot}0",  // the text after it begins with a digit it takes
             "/api/v1/devices/{name}-a" // or a character of a name
         }) {
        EXPECT_THROW(PathPattern{pattern}, std::invalid_argument) << pattern;
    }
}
} // namespace
