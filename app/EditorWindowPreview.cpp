// The preview of the selected label, and the marks of the labels the
// multiviewer does not show whole.
#include "app/EditorWindow.h"

#include "labels/render/Cuts.h"

#include <QLabel>

#include <algorithm>
#include <cstring>

namespace
{
constexpr uint32_t CutInk = 0xFFE02020; // the preview's colour for what the multiviewer does not show
} // namespace

void EditorWindow::RefreshCuts()
{
    for (size_t row = 0; row < SlotBindings.size(); ++row)
        nameBoxes_[row]->ShowCut(store_->Cuts(SlotBindings[row].Slot).Text());
}

void EditorWindow::RefreshPreview()
{
    // The selected slot's bitmap into slotImage_.
    const LabelBitmap& bitmap = store_->Slots()[selectedSlot_].Bitmap;
    for (int r = 0; r < LabelBitmap::Height; ++r)
        std::memcpy(slotBitmap_.scanLine(r), bitmap.Row(r), LabelBitmap::RowBytes);
    // Its header gives the label's size.
    const LabelHeader header = LabelHeader::ReadFrom(slotBitmap_.constScanLine(0));
    const int w = 2 * header.HalfBkgdWidth;
    const int h = header.LastRow + 1;

    // Black, then rows 1..h-1 stretched onto rows 1..2h-1.
    const int width = std::min(w, previewBitmap_.width());
    const int rows = std::min(2 * h, previewBitmap_.height());
    const int sourceRows = std::min(h, slotBitmap_.height()) - 1;
    for (int y = 0; y < rows; ++y) {
        uchar* out = previewBitmap_.scanLine(y);
        for (int x = 0; x < width; ++x)
            out[x / 8] &= uchar(~(0x80 >> (x % 8)));
    }
    const int destRows = rows - 1;
    for (int y = 1; sourceRows > 0 && y < rows; ++y) {
        const uchar* in = slotBitmap_.constScanLine(1 + (y - 1) * sourceRows / destRows);
        uchar* out = previewBitmap_.scanLine(y);
        for (int x = 0; x < width; ++x)
            if (in[x / 8] & (0x80 >> (x % 8)))
                out[x / 8] |= uchar(0x80 >> (x % 8));
    }

    // Beside the label, in red, the ink that its box does not show.
    const LabelCuts& cuts = store_->Cuts(selectedSlot_);
    const int left = cuts.left, right = cuts.right;
    UnclippedInk ink;
    if (left || right) {
        const LabelSet& labels = store_->Labels();
        ink = DrawUnclipped(store_->Document().Renderer(), labels.Text(selectedSlot_), labels.Style());
    }
    picture_ = QImage(left + w + right, 2 * h, QImage::Format_RGB32);
    picture_.fill(Qt::black);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < width; ++x)
            if (previewBitmap_.pixelIndex(x, y))
                picture_.setPixel(left + x, y, qRgb(255, 255, 255));
    for (int y = 0; (left || right) && y < 2 * h; ++y) {
        const int labelY = y / 2;
        for (int x = -left; x < 0; ++x)
            if (ink.At(x, labelY))
                picture_.setPixel(left + x, y, CutInk);
        for (int x = w; x < w + right; ++x)
            if (ink.At(x, labelY))
                picture_.setPixel(left + x, y, CutInk);
    }
    previewImage_->resize(picture_.width(), picture_.height());
    previewImage_->setPixmap(QPixmap::fromImage(picture_));
}
