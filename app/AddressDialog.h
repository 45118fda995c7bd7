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
class AddressDialog : public QDialog
{
    Q_OBJECT
  public:
    explicit AddressDialog(QWidget* owner = nullptr);

    // Hides the port row when the dialog is shown.
    bool HidePortRow = false;

    void ShowPortRowAsAsked(QObject* sender);
    void SaveAndTerminate(QObject* sender);

    // Whether OK ended the program.
    bool TerminationRequested() const { return terminationRequested_; }

    QGroupBox* AddressGroup = nullptr;
    QLabel* AddressLabel = nullptr; // "IP -"
    QLabel* PortLabel = nullptr;    // "Port -"
    QLineEdit* Octet1 = nullptr;
    QLineEdit* Octet2 = nullptr;
    QLineEdit* Octet3 = nullptr;
    QLineEdit* Octet4 = nullptr;
    QLineEdit* PortBox = nullptr;    // the port
    QPushButton* OkButton = nullptr; // "OK"

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    bool terminationRequested_ = false;
};
