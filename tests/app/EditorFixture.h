#pragma once
// The window against the device simulator on loopback: a profile directory of
// its own whose itf_ip.ini names 127.0.0.2, a message recorder, scripted
// answers for the questions, and the device on the test's own port.
#include "app/Dialogs.h"
#include "app/EditorWindow.h"
#include "labels/render/FontRasteriser.h"
#include "link/UdpCommandLink.h"
#include "platform/Message.h"
#include "platform/Profile.h"
#include "support/SimulatedDevice.h"
#include "support/TempDir.h"
#include "support/TestPorts.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The control of `parent` named `name`, or null after a test failure.
template <typename Widget> Widget* FindControl(const QObject& parent, std::string_view name)
{
    Widget* widget = parent.findChild<Widget*>(QString::fromUtf8(name.data(), qsizetype(name.size())));
    EXPECT_NE(widget, nullptr) << "no control named " << name;
    return widget;
}

// A message as it was shown, with the state of the window at that moment.
struct ShownMessage {
    std::string text;
    std::string caption; // of the window being built or shown, if any
    bool writeEnabled = false;
};

class Editor : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        savedDirectory_ = ProfileDirectory();
        SetProfileDirectory(dir.Path());
        TempDir::WriteFile(dir.File("itf_ip.ini"), "[IP Address]\nAddr=127.0.0.2\n");
    }
    void TearDown() override
    {
        form.reset();
        device.reset();
        SetProfileDirectory(savedDirectory_);
    }

    // The device's options on `port`, its flash in the test's directory.
    DeviceOptions Options(int port) const { return TestDeviceOptions(port, dir.File("flash.bin")); }
    void StartDevice(int port) { StartDevice(Options(port)); }
    // The device on `port`, keeping every datagram it receives.
    void StartRecordingDevice(int port)
    {
        DeviceOptions options = Options(port);
        options.recordPackets = true;
        StartDevice(options);
    }
    void StartDevice(const DeviceOptions& options)
    {
        device.emplace(options);
        ASSERT_TRUE(device->Running());
    }
    DeviceSimulator& Simulator() { return device->Simulator(); }

    // Builds the window as the program does: construction, then its create
    // event, then it is shown.
    void Open(int port)
    {
        form = std::make_unique<EditorWindow>(nullptr, port);
        form->UseDialogs(&dialogs);
        form->ReadBackLabels();
        form->show();
    }
    // Closes the window (its destroy event saves the settings) and drops it.
    void Close()
    {
        form->close();
        form.reset();
    }

    // Settings whose font is `face`, as if chosen at an earlier run. (The
    // first face of the list may be one whose cell puts the glyphs below a
    // label's 16 rows.)
    void StoreFace(const std::string& face)
    {
        const std::vector<std::string> faces = FontRasteriser::ListFaces();
        const auto at = std::find(faces.begin(), faces.end(), face);
        ASSERT_NE(at, faces.end()) << face << " is not installed";
        TempDir::WriteFile(dir.File("Panelmark.ini"), "[PM]\nFontName=" + std::to_string(at - faces.begin()) + "\n");
    }

    // The window's controls, found by their object names.
    template <typename Widget> Widget* Control(std::string_view name) const { return FindControl<Widget>(*form, name); }
    QPushButton* WriteButton() const { return Control<QPushButton>("writeButton"); }
    QPushButton* DefaultButton() const { return Control<QPushButton>("defaultButton"); }
    QComboBox* FontName() const { return Control<QComboBox>("FontName"); }
    QSpinBox* FontSize() const { return Control<QSpinBox>("FontSize"); }
    QCheckBox* FontBold() const { return Control<QCheckBox>("FontBold"); }
    QSpinBox* FontAdjust() const { return Control<QSpinBox>("FontAdjust"); }
    QSpinBox* BkgdWidth() const { return Control<QSpinBox>("BkgdWidth"); }
    QCheckBox* FixedBkgdSize() const { return Control<QCheckBox>("FixedBkgdSize"); }
    QLabel* Preview() const { return Control<QLabel>("preview"); }
    LabelProgressBar* ProgressBar() const { return Control<LabelProgressBar>("progressBar"); }
    QMenu* FileMenu() const { return Control<QMenu>("fileMenu"); }
    // The name box and the colour swatch of a bound slot.
    NameEdit* NameBox(int slot) const { return Control<NameEdit>(BindingOfSlot(slot)->NameBoxName); }
    ColourSwatch* Swatch(int slot) const { return Control<ColourSwatch>(BindingOfSlot(slot)->ShapeName); }
    // What the preview shows.
    QImage PreviewPicture() const { return Preview()->pixmap().toImage(); }
    // The faces the font list offers, in its order.
    std::vector<std::string> Faces() const
    {
        std::vector<std::string> faces;
        for (int i = 0; i < FontName()->count(); ++i)
            faces.push_back(FontName()->itemText(i).toStdString());
        return faces;
    }

    std::vector<std::string> MessageTexts() const
    {
        std::vector<std::string> out;
        for (const auto& m : messages)
            out.push_back(m.text);
        return out;
    }
    std::vector<uint8_t> Flash(uint32_t address, size_t length) { return Simulator().ReadFlash(address, length); }

    TempDir dir;
    std::vector<ShownMessage> messages;
    // Each message as it shows, with the caption and the state of "Write" of
    // the window being built or shown.
    MessageRecorder recorder{[this](const std::string& text) {
        ShownMessage m{text, "", false};
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* form = qobject_cast<EditorWindow*>(w)) {
                m.caption = form->windowTitle().toStdString();
                const auto* write = form->findChild<QPushButton*>("writeButton");
                m.writeEnabled = write && write->isEnabled();
            }
        messages.push_back(m);
    }};
    std::optional<SimulatedDevice> device;
    std::unique_ptr<EditorWindow> form;
    ScriptedDialogs dialogs;

  private:
    std::string savedDirectory_;
};
