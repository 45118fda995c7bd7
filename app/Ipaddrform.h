#pragma once
#include <QDialog>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

inline constexpr const char* TerminationMessage = "Application will be terminated.";

// The device address dialog: four octet boxes and the port box, filled from
// "itf_ip.ini". OK stores them and ends the program (the new address applies
// from the next start); the close box leaves the file as it is.
class TIPAddressForm : public QDialog
{
    Q_OBJECT
  public:
    explicit TIPAddressForm(QWidget* owner = nullptr);

    // 1 hides the port row when the dialog is shown.
    int Tag = 0;

    void FormShow(QObject* sender);
    void Button1Click(QObject* sender);

    // Whether OK ended the program.
    bool TerminationRequested() const { return terminationRequested_; }

    QGroupBox* GroupBox1 = nullptr;
    QLabel* Label1 = nullptr; // "IP -"
    QLabel* Label2 = nullptr; // "Port -"
    QLineEdit* Edit1 = nullptr;
    QLineEdit* Edit2 = nullptr;
    QLineEdit* Edit3 = nullptr;
    QLineEdit* Edit4 = nullptr;
    QLineEdit* Edit5 = nullptr;     // the port
    QPushButton* Button1 = nullptr; // "OK"

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    bool terminationRequested_ = false;
};
