#pragma once
#include "labels/model/Style.h"
#include "labels/render/Renderer.h"

#include <cstdint>
#include <string>
#include <vector>

// What the multiviewer does not show of a label: the bitmap holds only the
// part of the text inside the background box (its width, at most the 256
// pixels) and rows 0 to 15, and only the characters an installed font draws;
// the name record only Latin-1 characters and fewer than 32 of them for a name
// that reads back.
struct LabelCuts {
    int left = 0;              // columns of ink left of the background
    int right = 0;             // columns of ink right of the background or of the bitmap
    int top = 0;               // rows of ink above row 0
    int bottom = 0;            // rows of ink below row 15
    int replaced = 0;          // characters the name record holds as '?'
    std::u32string unstorable; // those characters, each once (CharactersBeyondLatin1)
    std::u32string undrawn;    // characters no installed font draws, each once
    bool tooLong = false;      // 32 characters or more: stored without terminator, no read-back returns it

    bool Any() const { return left || right || top || bottom || !unstorable.empty() || !undrawn.empty() || tooLong; }
    // "12 px cut at the right; 2 rows cut at the bottom; the name record holds
    // '?' for К, а"; one part for each kind of cut, empty when nothing is cut.
    std::string Text() const;
    bool operator==(const LabelCuts&) const = default;
};

// A label's text drawn as the bitmap holds it (LabelRenderer::Line) without
// the bitmap's edges, in the label's own coordinates (the bitmap is x 0..255,
// y 0..15).
struct UnclippedInk {
    int left = 0; // label x of column 0
    int top = 0;  // label y of row 0
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bits; // one byte a pixel, rows top to bottom
    int shown = 0;             // columns the device shows from x 0: the background, at most the bitmap's

    bool At(int x, int y) const; // ink at label (x, y)
};

UnclippedInk DrawUnclipped(LabelRenderer& renderer, const std::string& text, const LabelStyle& style);

// What is cut of the label of `text` in `style`.
LabelCuts FindCuts(LabelRenderer& renderer, const std::string& text, const LabelStyle& style);
