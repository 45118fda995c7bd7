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

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    // The controls; tests find them by their object names.
    QGroupBox* addressGroup_ = nullptr;
    QLabel* addressLabel_ = nullptr; // "IP -"
    QLabel* portLabel_ = nullptr;    // "Port -"
    QLineEdit* octet1_ = nullptr;
    QLineEdit* octet2_ = nullptr;
    QLineEdit* octet3_ = nullptr;
    QLineEdit* octet4_ = nullptr;
    QLineEdit* portBox_ = nullptr;    // the port
    QPushButton* okButton_ = nullptr; // "OK"
    bool terminationRequested_ = false;
};
