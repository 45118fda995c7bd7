/*
 * Works out label texts from a follow map and router states. Both public resolvers run each entry
 * through Resolve, which goes from the followed port to an input, then to its name, then to a text
 * that fits. ChangedFollowedTexts does this for two sets of states and compares the results.
 */
#include "server/routers/FollowResolution.h"

#include "labels/model/LabelCharacters.h"
#include "platform/CodePage.h"

namespace
{
constexpr char32_t InPlaceOfControl = U'?';

FollowedText Resolve(const FollowMap& map, const FollowEntry& entry, const RouterStates& states, const LabelFit& fit)
{
    FollowedText out;
    out.slot = entry.slot;
    out.router = entry.router;
    out.kind = entry.kind;
    out.port = entry.port;
    const auto state = states.find(entry.router);
    if (state == states.end())
        return out;
    if (entry.kind == FollowKind::Input)
        out.input = entry.port;
    else if (const std::optional<int> routed = state->second.InputOf(entry.port))
        out.input = *routed;
    // A destination without a known route stops here, with `known` still false.
    if (out.input < 0)
        return out;
    const std::string* name = state->second.InputName(out.input);
    if (!name)
        return out;
    out.known = true;
    out.text = entry.prefix + LabelTextOfRouterName(*name) + entry.suffix;
    out.cut = fit ? fit(out.text) : std::string();
    // Without a fit function the cut is empty, so this return also keeps the call to `fit` below
    // from reaching an empty std::function.
    if (out.cut.empty())
        return out;
    if (const std::string* shortName = map.ShortName(entry.router, out.input)) {
        const std::string text = entry.prefix + *shortName + entry.suffix;
        std::string cut = fit(text);
        if (cut.empty()) {
            out.text = text;
            out.shortName = true;
            out.cut.clear();
        }
    }
    return out;
}
} // namespace

std::string LabelTextOfRouterName(const std::string& name)
{
    std::u32string codes = DecodeUtf8(name);
    // Replacement comes before trimming, so a control character at the end stays as '?' and
    // shields the blanks before it.
    for (char32_t& c : codes)
        if (IsControlCharacter(c))
            c = InPlaceOfControl;
    while (!codes.empty() && codes.back() == U' ')
        codes.pop_back();
    return EncodeUtf8(codes);
}

std::vector<FollowedText> ResolveFollowMap(const FollowMap& map, const RouterStates& states, const LabelFit& fit)
{
    std::vector<FollowedText> texts;
    texts.reserve(map.Entries().size());
    for (const FollowEntry& entry : map.Entries())
        texts.push_back(Resolve(map, entry, states, fit));
    return texts;
}

std::vector<FollowedText> ChangedFollowedTexts(const FollowMap& map, const RouterStates& before,
                                               const RouterStates& after, const LabelFit& fit)
{
    std::vector<FollowedText> changed;
    for (const FollowEntry& entry : map.Entries()) {
        FollowedText now = Resolve(map, entry, after, fit);
        if (!now.known)
            continue;
        const FollowedText then = Resolve(map, entry, before, fit);
        // Only the text counts: a route moved to another input that gives the same text is not
        // reported.
        if (!then.known || then.text != now.text)
            changed.push_back(std::move(now));
    }
    return changed;
}
