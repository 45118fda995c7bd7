// The device address dialog and its file.
#include "EditorFixture.h"

#include "app/AddressDialog.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QTest>

#include <cstdio>
#include <sys/stat.h>

namespace
{
// Reads the boxes in address order, so that a test can compare the whole address as one list.
std::vector<std::string> Octets(const AddressDialog& d)
{
    std::vector<std::string> octets;
    for (const char* name : {"octet1", "octet2", "octet3", "octet4"})
        octets.push_back(FindControl<QLineEdit>(d, name)->text().toStdString());
    return octets;
}
} // namespace

TEST_F(Editor, DialogFillsTheBoxesFromTheAddressFile)
{
    const struct {
        const char* file;
        std::vector<std::string> octets;
        const char* port;
    } cases[] = {
        {"[IP Address]\nAddr=10.0.0.7\nPort=5000\n", {"10", "0", "0", "7"}, "5000"},
        {"[IP Address]\nAddr=abc\n", {"255", "255", "255", "255"}, "21248"},
        {"", {"192", "168", "0", "201"}, "21248"},
        {"[IP Address]\nAddr=127.0.0.2\nPort=x\n", {"127", "0", "0", "2"}, "21248"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The file has to be in place before the dialog is constructed, as the boxes are read
        // without the dialog ever being shown.
        TempDir::WriteFile(dir.File("itf_ip.ini"), c.file);
        AddressDialog dialog;
        EXPECT_EQ(dialog.windowTitle(), "IP address");
        EXPECT_EQ(Octets(dialog), c.octets);
        EXPECT_EQ(FindControl<QLineEdit>(dialog, "portBox")->text().toStdString(), c.port);
    }
}

TEST_F(Editor, DialogTakesDigitsOnlyAndHidesThePortRowWithTag1)
{
    AddressDialog dialog;
    FindControl<QLineEdit>(dialog, "octet1")->clear();
    // The letter, the dot and the space are dropped one by one while the digits around them stay,
    // which leaves 123.
    QTest::keyClicks(FindControl<QLineEdit>(dialog, "octet1"), "1a2.3 ");
    EXPECT_EQ(FindControl<QLineEdit>(dialog, "octet1")->text(), "123");

    dialog.show();
    EXPECT_TRUE(FindControl<QLineEdit>(dialog, "portBox")->isVisible());
    dialog.hide();
    // Set between hide() and show(), so the same dialog is seen with and without the row. A child
    // widget counts as visible only while its window is shown, hence the check of octet4: it
    // proves that the port row alone is missing.
    dialog.HidePortRow = true;
    dialog.show();
    EXPECT_FALSE(FindControl<QLineEdit>(dialog, "portBox")->isVisible());
    EXPECT_FALSE(FindControl<QLabel>(dialog, "portLabel")->isVisible());
    EXPECT_TRUE(FindControl<QLineEdit>(dialog, "octet4")->isVisible());
}

TEST_F(Editor, DialogClosedWithItsCloseBoxWritesNothing)
{
    const std::string file = "[IP Address]\nAddr=127.0.0.2\n";
    TempDir::WriteFile(dir.File("itf_ip.ini"), file);
    AddressDialog dialog;
    dialog.HidePortRow = true;
    dialog.show();
    // The box now differs from the file, so an unwanted save would show in the comparison at the
    // end.
    FindControl<QLineEdit>(dialog, "octet1")->setText("10");
    // Enter in an octet box is no OK: only OK saves.
    for (QLineEdit* box : {FindControl<QLineEdit>(dialog, "octet1"), FindControl<QLineEdit>(dialog, "octet4")}) {
        box->setFocus();
        QTest::keyClick(box, Qt::Key_Return);
        QTest::keyClick(box, Qt::Key_Enter);
    }
    // In a QDialog, Enter can press a default button, so the dialog must still be open after both
    // keys in both boxes.
    EXPECT_TRUE(dialog.isVisible());
    dialog.close();
    EXPECT_EQ(TempDir::ReadFile(dir.File("itf_ip.ini")), file);
    EXPECT_TRUE(messages.empty());
    EXPECT_FALSE(dialog.TerminationRequested());
}

// The second case has no Port line, yet 21248 is in the file afterwards: OK writes the port box
// even though its row is hidden.
TEST_F(Editor, OkWritesTheBoxesAsTheyStandAndKeepsThePort)
{
    const struct {
        const char* file;
        const char* port;
    } cases[] = {{"[IP Address]\nAddr=10.0.0.7\nPort=5000\n", "5000"}, {"[IP Address]\nAddr=10.0.0.7\n", "21248"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The recorded messages outlast one pass of the loop, and each case expects exactly one.
        messages.clear();
        TempDir::WriteFile(dir.File("itf_ip.ini"), c.file);
        AddressDialog dialog;
        dialog.HidePortRow = true;
        dialog.show();
        FindControl<QLineEdit>(dialog, "octet2")->clear();
        QTest::mouseClick(FindControl<QPushButton>(dialog, "okButton"), Qt::LeftButton);
        // The emptied second box is written as it is, with nothing between its dots; OK does not
        // check the address.
        EXPECT_EQ(ReadProfileString("itf_ip.ini", "IP Address", "Addr", ""), "10..0.7");
        EXPECT_EQ(ReadProfileString("itf_ip.ini", "IP Address", "Port", ""), c.port);
        EXPECT_EQ(MessageTexts(), std::vector<std::string>{"Application will be terminated."});
        EXPECT_TRUE(dialog.TerminationRequested());
        EXPECT_FALSE(dialog.isVisible());
    }
}

TEST_F(Editor, OkFromTheMenuEndsTheProgramAndSavesTheSettings)
{
    constexpr int port = TestPorts::AppAddress.At(0);
    TempDir::WriteFile(dir.File("itf_ip.ini"), "[IP Address]\nAddr=127.0.0.2\nPort=5000\n");
    StartDevice(port);
    Open(port);
    // The form is the dialog's parent, so Qt deletes the dialog with it, and pressing OK is
    // expected to shut that form down.
    auto* dialog = new AddressDialog(form.get());
    dialog->HidePortRow = true;
    dialog->show();
    FindControl<QLineEdit>(*dialog, "octet1")->setText("10");
    FindControl<QLineEdit>(*dialog, "octet4")->setText("9");
    QTest::mouseClick(FindControl<QPushButton>(*dialog, "okButton"), Qt::LeftButton);
    EXPECT_EQ(ReadProfileString("itf_ip.ini", "IP Address", "Addr", ""), "10.0.0.9");
    EXPECT_EQ(ReadProfileInt("itf_ip.ini", "IP Address", "Port", 0), 5000);
    EXPECT_TRUE(form->IsShutDown());
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(form->Link(), nullptr);
    EXPECT_NE(TempDir::ReadFile(dir.File("Panelmark.ini")).find("[PM]"), std::string::npos);
}

TEST_F(Editor, AnAddressFileThatCannotBeWrittenIsReportedAndNothingMoreHappens)
{
    // A directory where the file should be: it reads as missing and cannot be
    // replaced.
    std::remove(dir.File("itf_ip.ini").c_str());
    ASSERT_EQ(::mkdir(dir.File("itf_ip.ini").c_str(), 0755), 0);
    AddressDialog dialog;
    dialog.show();
    QTest::mouseClick(FindControl<QPushButton>(dialog, "okButton"), Qt::LeftButton);
    // An assertion, not an expectation, because the next line reads messages[0].
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].text.find("itf_ip.ini"), std::string::npos) << messages[0].text;
    // After a failed write the dialog stays open and the program is not asked to end, unlike after
    // a successful OK.
    EXPECT_FALSE(dialog.TerminationRequested());
    EXPECT_TRUE(dialog.isVisible());
}
