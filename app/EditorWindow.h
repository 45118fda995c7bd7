#pragma once
#include "app/Dialogs.h"
#include "app/QtControls.h"
#include "flash/DeviceSession.h"
#include "labels/flows/FlowObserver.h"
#include "labels/flows/LabelStore.h"
#include "labels/flows/WriteInterrupt.h"
#include "labels/model/Settings.h"
#include "platform/DeviceAddress.h"

#include <QImage>
#include <QMainWindow>

#include <array>
#include <memory>
#include <string>
#include <vector>

class UdpCommandLink;
class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QMenu;
class QPushButton;
class QSpinBox;

// The window's caption before the device address is appended (the system's
// own text, version included: it stays as it is whatever the release).
inline constexpr const char* DesignCaption = "Panelmark (ver2.0) - ";
inline constexpr const char* ConnectedSuffix = " - Connected";
inline constexpr const char* DefaultQuestion = "Are you sure to load default values?";
inline constexpr const char* IncompleteWriteQuestion =
    "The last write did not complete. The device holds no labels until it does. Close anyway?";
inline constexpr const char* StopWriteQuestion =
    "A write is under way. Stop it once the page it is on is written, say what the device holds, and close?";

// The label editor window: a view of the label store's label set. Its boxes
// and swatches mirror the set through one binding: an edit in a box goes to
// the set, and a change of the set (a read-back, "Default") goes to the box
// once, without coming back as an edit. Construction starts the program: the
// store, the font list, the preview, the settings, the device session and the
// chip identification, in that order. ReadBackLabels then reads the label set
// back from the device; it runs before the window is shown. ShutDown
// releases the store and the link and saves the settings; it runs once, when
// the window closes (or is destroyed without having closed).
class EditorWindow : public QMainWindow, private FlowObserver
{
    Q_OBJECT
  public:
    // `port` is the device's UDP port at both ends of the link; the program
    // always uses 21248, tests their own.
    explicit EditorWindow(QWidget* owner = nullptr, int port = DefaultDevicePort);
    ~EditorWindow() override;

    void ReadBackLabels();
    void ShutDown();

    // The event handlers. `sender` is the control that raised the event.
    void SelectAndRefresh(QObject* sender);
    void FixedWidthToggled(QObject* sender);
    void PickColour(QObject* sender);
    void WriteLabels(QObject* sender);
    void LoadDefaultLabels(QObject* sender);
    void OpenAddressDialog(QObject* sender);
    void Quit(QObject* sender);

    // The style settings file: into the six style controls, and back.
    void LoadSettings();
    void SaveSettings();

    // Where the window's questions go (the Qt dialogs unless replaced); the
    // window does not take ownership.
    void UseDialogs(Dialogs* dialogs) { dialogs_ = dialogs; }
    // A close asked for by a stop signal asks no question.
    void CloseForSignal();

    LabelStore& Store() { return *store_; }
    // The slot that the preview shows.
    int SelectedSlot() const { return selectedSlot_; }
    // slotImage_'s bitmap: the selected slot's, which the preview reads.
    const QImage& SlotBitmap() const { return slotBitmap_; }
    // Render passes that drew at least one slot, so far.
    int RenderPasses() const { return renderPasses_; }
    // The style the controls give now.
    LabelStyle CurrentStyle() const;
    // The six style values as the controls hold them.
    StoredSettings ControlSettings() const;
    UdpCommandLink* Link();
    bool IsShutDown() const { return destroyed_; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    // The controls of the window; tests find them by their object names.
    std::array<NameEdit*, BoundSlotCount> nameBoxes_{};  // in SlotBindings order
    std::array<ColourSwatch*, BoundSlotCount> shapes_{}; // in SlotBindings order
    std::array<QGroupBox*, BoundSlotCount> groups_{};    // the group of each row (boards share one)
    QComboBox* fontName_ = nullptr;
    QSpinBox* fontSize_ = nullptr;
    QCheckBox* fontBold_ = nullptr;
    QSpinBox* fontAdjust_ = nullptr;
    QSpinBox* bkgdWidth_ = nullptr;
    QCheckBox* fixedBkgdSize_ = nullptr;
    QGroupBox* styleGroup_ = nullptr;
    QLabel* previewImage_ = nullptr;       // the preview
    QLabel* slotImage_ = nullptr;          // hidden: the selected slot's bitmap
    QPushButton* writeButton_ = nullptr;   // "Write"
    QPushButton* defaultButton_ = nullptr; // "Default"
    LabelProgressBar* progressBar_ = nullptr;
    QMenu* fileMenu_ = nullptr;
    QAction* addressItem_ = nullptr;
    QAction* exitItem_ = nullptr;
    // The colour dialog's current colour: the last one chosen in it.
    uint32_t lastChosenColour_ = 0x00000000;

    // The name box and shape of a slot; nullptr for an unbound slot.
    NameEdit* NameBoxOfSlot(int slot) const;
    ColourSwatch* ShapeOfSlot(int slot) const;
    // The slot whose name box (shape) is that very control; NoSlot when none is.
    int SlotOfNameBox(const QObject* box) const;
    int SlotOfShape(const QObject* shape) const;

    void BuildForm();
    void BuildLabelGroups(QWidget* client);
    void BuildStyleGroup(QWidget* client);
    void ConnectEvents();
    // The binding between the set and the window.
    void OnLabelEvent(const LabelEvent& event);
    void BoxEdited(NameEdit* box);
    void StyleEdited();
    void RefreshPreview();
    void RefreshCuts();
    // Runs device work with the window marked busy: a close asked for meanwhile
    // waits until the work is done.
    template <typename Work> void DeviceWork(Work work);
    // The flows' progress and hourglass.
    void Busy(bool busy) override;
    void Progress(FlowPhase phase, int done, int total) override;

    int port_;
    Dialogs* dialogs_;
    std::unique_ptr<QtDialogs> qtDialogs_;
    WaitCursor cursor_;
    std::unique_ptr<LabelStore> store_;
    std::vector<std::string> faces_;
    QImage slotBitmap_;
    QImage previewBitmap_;
    QImage picture_;
    std::unique_ptr<DeviceSession> session_;
    int listener_ = 0;
    int selectedSlot_ = 0;
    int renderPasses_ = 0;
    bool updatingBoxes_ = false;
    bool busy_ = false;
    bool closeWhenIdle_ = false;
    // The write under way, and the request to stop it that a close makes.
    bool writing_ = false;
    std::unique_ptr<WriteInterrupt> writeInterrupt_;
    // The close asked for during a write was answered: no second question.
    bool closeAnswered_ = false;
    bool closingForSignal_ = false;
    bool destroyed_ = false;
};
