// The editor's entry point: one instance at a time, administrators only, then
// the label editor window until it closes. Every orderly end exits with 0, a
// second editor and a refusal of the rights included; 1 when another
// Panelmark program has the device.
#include "app/AddressDialog.h"
#include "app/EditorMessages.h"
#include "app/EditorWindow.h"
#include "platform/Instance.h"
#include "platform/Message.h"
#include "platform/Profile.h"
#include "platform/Version.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QUrl>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
constexpr const char* AdministratorMessage = "The program must be run as administrator.";
// A failure that carries no text of its own: the operator learns at least
// that the editor stopped because of it.
constexpr const char* UnknownFailureMessage = "The editor stopped after an unexpected error.";

// A handler that runs inside the event loop: every exception of an event
// handler is reported and the program goes on, as it does for the operator's
// other errors.
class EditorApplication : public QApplication
{
  public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override
    {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& error) {
            ShowMessage(error.what());
        } catch (...) {
            ShowMessage("");
        }
        return false;
    }
};

// Whether a window can be shown to anyone: a display is there and the Qt
// platform is not one without a screen.
bool DisplayAvailable()
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && (std::strncmp(platform, "offscreen", 9) == 0 || std::strncmp(platform, "minimal", 7) == 0))
        return false;
    return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
}

// SIGTERM and SIGINT close the main window as "Exit" does, so that the
// settings are saved and the link closed. The handler only writes a byte;
// the event loop does the rest.
int signalPipe[2] = {-1, -1};

void OnStopSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

void CloseOnStopSignals(EditorWindow& form)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &form);
    QObject::connect(notifier, &QSocketNotifier::activated, &form, [&form] {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(signalPipe[0], &byte, 1);
        form.CloseForSignal();
    });
    struct sigaction action {
    };
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}
} // namespace

// Another program has the device: one message naming it, with the remedy
// (for the server, a button that opens its page). A second editor ends
// without a word, as does one whose holder let go meanwhile.
int ShowLockHolder(int argc, char** argv)
{
    const std::optional<LockHolder> holder = InstanceLock::Holder();
    if (!holder || holder->program == EditorProgram)
        return 0;
    const QString text = QString::fromStdString(DescribeLockHolder(holder));
    std::cerr << EditorProgram << ": " << text.toStdString() << std::endl;
    if (!DisplayAvailable())
        return 1;
    QApplication app(argc, argv);
    QMessageBox box(QMessageBox::Information, ApplicationTitle, text, QMessageBox::Close);
    box.setObjectName("lockHolderBox");
    QPushButton* open = nullptr;
    if (!holder->page.empty()) {
        open = box.addButton(QObject::tr("Open the page"), QMessageBox::AcceptRole);
        open->setObjectName("openPageButton");
        box.setDefaultButton(open);
    }
    box.exec();
    if (open && box.clickedButton() == open)
        QDesktopServices::openUrl(QUrl(QString::fromStdString(holder->page)));
    return 1;
}

int main(int argc, char** argv)
{
    // Asked for its version or usage, the program answers without a window,
    // before the lock and the rights are checked.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << "panelmark " << PanelmarkVersion << std::endl;
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::cout << "The Panelmark label editor. It runs for root and for the members of the group "
                  << AdministratorGroup
                  << ".\n"
                     "Usage: panelmark [--help | --version]\n\n"
                     "Options:\n"
                     "  --help                      print this help and exit\n"
                     "  --version                   print the program's name and version, and exit\n\n"
                     "The device address comes from Addr of itf_ip.ini in "
                  << ProfileDirectory()
                  << " (File > IP address ... changes it).\n"
                     "Exit codes: 0 the window was closed, also when another editor runs or the rights\n"
                     "are refused; 1 another Panelmark program (panelmark-server or panelmark-cli) has\n"
                     "the device.\n";
        return 0;
    }

    // A second instance ends at once, silently; another program holding the
    // device is named. A lock that cannot be made at all leaves the program
    // without the guard.
    static InstanceLock instance;
    if (!instance.Acquire() && !instance.Unavailable())
        return ShowLockHolder(argc, argv);

    if (!IsAdministrator()) {
        std::cerr << AdministratorMessage << std::endl;
        if (DisplayAvailable()) {
            QApplication app(argc, argv);
            QMessageBox box(QMessageBox::NoIcon, ApplicationTitle, AdministratorMessage, QMessageBox::Ok);
            box.exec();
        }
        return 0;
    }

    EditorApplication app(argc, argv);
    app.setApplicationName(ApplicationTitle);
    InstallEditorMessageHandler();
    try {
        EditorWindow form;
        form.ReadBackLabels();
        CloseOnStopSignals(form);
        form.show();
        app.exec();
    } catch (const std::exception& error) {
        ShowMessage(error.what());
    } catch (...) {
        ShowMessage(UnknownFailureMessage);
    }
    return 0;
}
