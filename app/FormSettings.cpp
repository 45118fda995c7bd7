// The style settings file "Panelmark.ini" and the window's six style controls.
#include "app/Unit1.h"

#include "platform/Message.h"

#include <QCheckBox>
#include <QComboBox>

namespace
{
// What a spin box takes when the stored text is no number: the key's default.
constexpr int DefaultFontSize = 8;
constexpr int DefaultFontAdjust = 0;
constexpr int DefaultBkgdWidth = 256;
} // namespace

void TForm1::LoadSettings()
{
    const StoredSettings s = LoadStoredSettings();
    // The index selects without firing anything; one outside the list selects
    // nothing.
    FontName->setCurrentIndex(s.FontName >= 0 && s.FontName < FontName->count() ? s.FontName : -1);
    // Each of these fires its control's handler when it changes the value.
    SetSpinText(FontSize, s.FontSize, DefaultFontSize);
    FontBold->setChecked(s.FontBold);
    SetSpinText(FontAdjust, s.FontAdjust, DefaultFontAdjust);
    SetSpinText(BkgdWidth, s.BkgdWidth, DefaultBkgdWidth);
    FixedBkgdSize->setChecked(s.FixedBkgdSize);
}

void TForm1::SaveSettings()
{
    std::string error;
    if (!SaveStoredSettings(ControlSettings(), &error))
        ShowMessage(error);
}
