// Labels in other scripts against their stored pictures (pictures/*.png: the
// 256 x 16 bitmap, header bytes included, white ink on black). A picture that
// differs is written beside the test as NAME.drawn.png to look at; once it is
// right, it replaces the stored one.
#include "BoundTable.h"
#include "labels/render/Picture.h"
#include "labels/render/Renderer.h"
#include "support/TestStyle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace
{

// The tests' style, the text lifted by 2 rows.
LabelStyle PictureStyle()
{
    LabelStyle s = TestLabelStyle();
    s.FontAdjust = -2;
    return s;
}

RgbImage ImageOf(const LabelBitmap& bitmap)
{
    RgbImage image{LabelBitmap::Width, LabelBitmap::Height, {}};
    for (int y = 0; y < LabelBitmap::Height; ++y)
        for (int x = 0; x < LabelBitmap::Width; ++x)
            for (int k = 0; k < 3; ++k)
                image.rgb.push_back(bitmap.Pixel(x, y) ? 0xFF : 0x00);
    return image;
}

TEST(LabelPictures, EachScriptIsDrawnAsItsStoredPicture)
{
    const struct {
        const char* name;
        std::string text;
    } labels[] = {
        {"cyrillic", "\xD0\x9A\xD0\xB0\xD0\xBC\xD0\xB5\xD1\x80\xD0\xB0 1"},               // Камера 1
        {"japanese", "\xE3\x82\xAB\xE3\x83\xA1\xE3\x83\xA9 2 \xE4\xB8\xAD\xE7\xB6\x99"},  // カメラ 2 中継
        {"arabic", "\xD9\x83\xD8\xA7\xD9\x85\xD9\x8A\xD8\xB1\xD8\xA7 3"},                 // كاميرا 3
        {"mixed", "Studio (\xD8\xA7\xD8\xB3\xD8\xAA\xD9\x88\xD8\xAF\xD9\x8A\xD9\x88) 4"}, // Studio (استوديو) 4
    };
    LabelRenderer renderer;
    for (const auto& label : labels) {
        BoundTable t;
        t.Box(0).SetText(label.text);
        t.Render(renderer, 0, PictureStyle());
        const RgbImage drawn = ImageOf((*t.table)[0].Bitmap);
        RgbImage stored;
        std::string error;
        const std::string file = std::string(LABEL_PICTURES) + "/" + label.name + ".png";
        const bool read = ReadPng(file, stored, error);
        if (!read || !(stored == drawn)) {
            const std::string look = std::filesystem::absolute(std::string(label.name) + ".drawn.png").string();
            ASSERT_TRUE(WritePng(look, drawn, error)) << error;
            ADD_FAILURE() << label.name << ": the label drawn is not " << file << (read ? "" : " (" + error + ")")
                          << "; it is drawn in " << look;
        }
    }
}

} // namespace
