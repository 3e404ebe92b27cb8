#pragma once

// The main window: address and port of the meter, the Read button and the
// fourteen value panels; the holder of the reading cycle. The last address and
// port live in an INI file (see SettingsPathFor).

#include <QIcon>
#include <QString>
#include <QWidget>
#include <array>
#include <functional>

#include "reading/uReadingCycle.h"

class QCloseEvent;
class QGroupBox;
class QLabel;
class QLineEdit;
class QToolButton;

namespace tezora {

// Shows an error to the user; the default is a modal error box. Not used
// while the window is destroyed: errors then go to stderr (qWarning).
using TErrorReporter = std::function<void(const QString& message)>;

// The settings file of the program at `programPath`: its path with the
// extension replaced by ".ini" when that file exists or its folder takes new
// files (a portable copy); otherwise the file of that name in `userFolder`
// (an installed program).
[[nodiscard]] QString SettingsPathFor(const QString& programPath, const QString& userFolder);
// SettingsPathFor this program and Qt's configuration folder for it.
[[nodiscard]] QString DefaultIniPath();

// The program icon in its four sizes.
[[nodiscard]] QIcon ProgramIcon();

class TfrmMain : public QWidget, public TReadingHolder {
  Q_OBJECT

 public:
  // Runs FormCreate, which reads the settings; errors go to `reporter` (an
  // empty one stands for the error box).
  explicit TfrmMain(QString iniPath = DefaultIniPath(), TLinkTimeouts timeouts = {},
                    TErrorReporter reporter = {});
  ~TfrmMain() override;

  [[nodiscard]] QLabel* Panel(TPanel panel) const;

  // TReadingHolder
  [[nodiscard]] std::string AddressText() const override;
  [[nodiscard]] std::string PortText() const override;
  [[nodiscard]] std::string DecimalSeparator() const override;
  void SetValue(TPanel panel, const std::string& caption,
                std::optional<TMeterValue> value) override;
  void ShowProgress(std::string_view message, int max) override;
  void StepProgress(int position, std::string_view message) override;
  void HideProgress() override;

  QGroupBox* gbxAddr;
  QLabel* lblIPAddr;
  QLineEdit* edtIPAddr;
  QLabel* lblIPPort;
  QLineEdit* edtIPPort;
  QToolButton* btnRead;

  QGroupBox* gbxInstant;
  QLabel* lblVoltage;
  QLabel* lblCurrent;
  QLabel* lblPowerFactor;
  QLabel* pnlVoltageA;
  QLabel* pnlVoltageB;
  QLabel* pnlVoltageC;
  QLabel* pnlCurrentA;
  QLabel* pnlCurrentB;
  QLabel* pnlCurrentC;
  QLabel* pnlPowerFactorA;
  QLabel* pnlPowerFactorB;
  QLabel* pnlPowerFactorC;

  QGroupBox* gbxEnergy;
  QLabel* lblEnergy3T1;
  QLabel* lblEnergy3T2;
  QLabel* lblEnergy3T3;
  QLabel* pnlEnergy3T1;
  QLabel* pnlEnergy3T2;
  QLabel* pnlEnergy3T3;
  QLabel* lblEnergy3T1Unit;
  QLabel* lblEnergy3T2Unit;
  QLabel* lblEnergy3T3Unit;

  QGroupBox* GroupBox1;
  QLabel* lblEnergy2T1;
  QLabel* lblEnergy2T2;
  QLabel* pnlEnergy2T1;
  QLabel* pnlEnergy2T2;
  QLabel* lblEnergy2T1Unit;
  QLabel* lblEnergy2T2Unit;

 protected:
  // A close that arrives while a cycle runs (its waits handle events) cancels
  // the cycle and is carried out once the cycle has ended.
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormCreate();
  // Writes the settings when a text differs from what FormCreate read. Runs
  // once: when the window closes, or at destruction if it never closed.
  // Returns the error, empty when the write succeeded or was not needed.
  [[nodiscard]] QString FormDestroy();
  void btnReadClick() noexcept;

  QLabel* NewPanel(QWidget* box, TPanel panel, int left, int top, int width);
  // After a cycle: each empty panel's tooltip names its group's failure, and
  // a cycle that read no value at all reports why.
  void ShowMissing();
  void ReportError(const QString& message);

  QString FIniPath;
  QString FLastAddr;
  QString FLastPort;
  TErrorReporter FReportError;
  TReadingCycle FCycle;
  std::array<QLabel*, PanelCount> FPanels{};
  bool FCloseRequested = false;
  bool FDestroyed = false;
};

}  // namespace tezora
