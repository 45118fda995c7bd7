// The About box of the File menu.
#include "EditorFixture.h"

#include "app/About.h"
#include "platform/Version.h"

#include <QAction>
#include <QMenu>
#include <QMessageBox>

// The box is looked up after trigger() has returned and is still visible then, so the menu action
// must open it without waiting for it to be closed.
TEST_F(Editor, AboutBoxFromTheFileMenuShowsTheVersionAndClosesByItself)
{
    constexpr int port = TestPorts::AppAbout.At(0);
    StartDevice(port);
    Open(port);
    auto* about = form->findChild<QAction*>("aboutItem");
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(FileMenu()->actions().contains(about));
    about->trigger();

    auto* box = form->findChild<QMessageBox*>("AboutBox");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->windowTitle().toStdString(), AboutCaption);
    EXPECT_TRUE(box->text().contains(QString("Panelmark ") + PanelmarkVersion)) << box->text().toStdString();

    box->accept();
    // Qt destroys an object marked with deleteLater() only when its DeferredDelete event is
    // delivered. Delivering it here lets the next check see that the box is gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(form->findChild<QMessageBox*>("AboutBox"), nullptr);
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{});
    Close();
}
