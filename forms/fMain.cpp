#include "forms/fMain.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QToolButton>

#include "forms/fProgress.h"
#include "reading/uPacketText.h"

// Outside the namespace, as Q_INIT_RESOURCE requires; it also keeps the
// resources of this static library from being dropped by the linker.
static void InitFormsResources() {
  Q_INIT_RESOURCE(images);
}

namespace tezora {

namespace {

constexpr const char* Caption = "TezoraK2 Demo";
constexpr const char* AddrKey = "Last/Addr";
constexpr const char* PortKey = "Last/Port";

QGroupBox* NewGroupBox(QWidget* parent, const QString& name, const QString& title, QRect geometry) {
  auto* box = new QGroupBox(title, parent);
  box->setObjectName(name);
  box->setGeometry(geometry);
  return box;
}

// The title of a group of value panels, as the table of values names it.
QString ValueBoxTitle(TValueBox group) {
  const std::string_view title = BoxTitle(group);
  return " " + QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())) + " ";
}

QLabel* NewLabel(QWidget* parent, const QString& name, const QString& text, QRect geometry) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setGeometry(geometry);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return label;
}

QLineEdit* NewEdit(QWidget* parent, const QString& name, QRect geometry) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setGeometry(geometry);
  return edit;
}

// Qt reads an unquoted comma in an INI value as a list; the box wants the text.
QString IniText(const QVariant& value) {
  if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(',');
  return value.toString();
}

QString SettingsError(QSettings::Status status, const QString& path, const char* doing) {
  const QString file = QDir::toNativeSeparators(path);
  if (status == QSettings::FormatError)
    return QString("Bad format of the settings file %1").arg(file);
  return QString("Unable to %1 the settings file %2").arg(doing, file);
}

QString FromView(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A failure's text on one line, as tezora-read prints it: bytes quoted from
// the meter are escaped.
QString ReasonText(const std::string& reason) {
  return QString::fromStdString(EscapePacketText(reason, true));
}

// Permission bits do not tell whether a folder takes new files (an
// administrator passes them, a read-only mount or an ACL overrides them), so
// this tries.
bool TakesNewFiles(const QDir& folder) {
  QTemporaryFile probe(folder.filePath(".probe-XXXXXX"));
  return probe.open();
}

}  // namespace

QString SettingsPathFor(const QString& programPath, const QString& userFolder) {
  const QFileInfo program(programPath);
  const QString name = program.completeBaseName() + ".ini";
  const QString beside = program.dir().filePath(name);
  if (QFileInfo::exists(beside) || TakesNewFiles(program.dir())) return beside;
  return QDir(userFolder).filePath(name);
}

QString DefaultIniPath() {
  return SettingsPathFor(QCoreApplication::applicationFilePath(),
                         QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation));
}

QIcon ProgramIcon() {
  InitFormsResources();
  QIcon icon;
  for (int size : {16, 24, 32, 48})
    icon.addFile(QString(":/images/tezorak2demo-%1.png").arg(size), QSize(size, size));
  return icon;
}

TfrmMain::TfrmMain(QString iniPath, TLinkTimeouts timeouts, TErrorReporter reporter)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      FIniPath(std::move(iniPath)),
      FReportError(std::move(reporter)),
      FCycle(*this, timeouts) {
  InitFormsResources();
  setObjectName("frmMain");
  setWindowTitle(Caption);
  QFont font("Tahoma");
  font.setPixelSize(11);
  setFont(font);
  setFixedSize(281, 457);
  move(604, 174);

  gbxAddr = NewGroupBox(this, "gbxAddr", " Адрес ", {8, 8, 265, 65});
  lblIPAddr = NewLabel(gbxAddr, "lblIPAddr", "IP:", {16, 24, 17, 21});
  edtIPAddr = NewEdit(gbxAddr, "edtIPAddr", {40, 24, 89, 21});
  lblIPPort = NewLabel(gbxAddr, "lblIPPort", "Port:", {136, 24, 24, 21});
  edtIPPort = NewEdit(gbxAddr, "edtIPPort", {168, 24, 57, 21});
  btnRead = new QToolButton(gbxAddr);
  btnRead->setObjectName("btnRead");
  btnRead->setGeometry(232, 23, 24, 24);
  btnRead->setAutoRaise(true);
  btnRead->setFocusPolicy(Qt::NoFocus);
  btnRead->setIcon(QIcon(":/images/read-16.png"));
  btnRead->setIconSize({16, 16});
  btnRead->setAccessibleName("Read");
  setTabOrder(edtIPAddr, edtIPPort);

  gbxInstant =
      NewGroupBox(this, "gbxInstant", ValueBoxTitle(TValueBox::Instant), {8, 80, 265, 129});
  lblVoltage = NewLabel(gbxInstant, "lblVoltage", "U:", {16, 24, 17, 25});
  lblCurrent = NewLabel(gbxInstant, "lblCurrent", "I:", {16, 56, 17, 25});
  lblPowerFactor = NewLabel(gbxInstant, "lblPowerFactor", "PF:", {16, 88, 17, 25});
  pnlVoltageA = NewPanel(gbxInstant, TPanel::VoltageA, 40, 24, 65);
  pnlVoltageB = NewPanel(gbxInstant, TPanel::VoltageB, 112, 24, 65);
  pnlVoltageC = NewPanel(gbxInstant, TPanel::VoltageC, 184, 24, 65);
  pnlCurrentA = NewPanel(gbxInstant, TPanel::CurrentA, 40, 56, 65);
  pnlCurrentB = NewPanel(gbxInstant, TPanel::CurrentB, 112, 56, 65);
  pnlCurrentC = NewPanel(gbxInstant, TPanel::CurrentC, 184, 56, 65);
  pnlPowerFactorA = NewPanel(gbxInstant, TPanel::PowerFactorA, 40, 88, 65);
  pnlPowerFactorB = NewPanel(gbxInstant, TPanel::PowerFactorB, 112, 88, 65);
  pnlPowerFactorC = NewPanel(gbxInstant, TPanel::PowerFactorC, 184, 88, 65);

  gbxEnergy = NewGroupBox(this, "gbxEnergy", ValueBoxTitle(TValueBox::Energy3), {8, 216, 265, 129});
  lblEnergy3T1 = NewLabel(gbxEnergy, "lblEnergy3T1", "T1:", {16, 24, 25, 25});
  lblEnergy3T2 = NewLabel(gbxEnergy, "lblEnergy3T2", "T2:", {16, 56, 25, 25});
  lblEnergy3T3 = NewLabel(gbxEnergy, "lblEnergy3T3", "T3:", {16, 88, 25, 25});
  pnlEnergy3T1 = NewPanel(gbxEnergy, TPanel::Energy3T1, 40, 24, 161);
  pnlEnergy3T2 = NewPanel(gbxEnergy, TPanel::Energy3T2, 40, 56, 161);
  pnlEnergy3T3 = NewPanel(gbxEnergy, TPanel::Energy3T3, 40, 88, 161);
  lblEnergy3T1Unit = NewLabel(gbxEnergy, "lblEnergy3T1Unit", "KWh", {216, 24, 33, 25});
  lblEnergy3T2Unit = NewLabel(gbxEnergy, "lblEnergy3T2Unit", "KWh", {216, 56, 33, 25});
  lblEnergy3T3Unit = NewLabel(gbxEnergy, "lblEnergy3T3Unit", "KWh", {216, 88, 33, 25});

  GroupBox1 = NewGroupBox(this, "GroupBox1", ValueBoxTitle(TValueBox::Energy2), {8, 352, 265, 97});
  lblEnergy2T1 = NewLabel(GroupBox1, "lblEnergy2T1", "T1", {16, 24, 25, 25});
  lblEnergy2T2 = NewLabel(GroupBox1, "lblEnergy2T2", "T2", {16, 56, 25, 25});
  pnlEnergy2T1 = NewPanel(GroupBox1, TPanel::Energy2T1, 40, 24, 161);
  pnlEnergy2T2 = NewPanel(GroupBox1, TPanel::Energy2T2, 40, 56, 161);
  lblEnergy2T1Unit = NewLabel(GroupBox1, "lblEnergy2T1Unit", "KWh", {216, 24, 33, 25});
  lblEnergy2T2Unit = NewLabel(GroupBox1, "lblEnergy2T2Unit", "KWh", {216, 56, 33, 25});

  connect(btnRead, &QToolButton::clicked, this, &TfrmMain::btnReadClick);
  connect(edtIPAddr, &QLineEdit::returnPressed, this, &TfrmMain::btnReadClick);
  connect(edtIPPort, &QLineEdit::returnPressed, this, &TfrmMain::btnReadClick);
  // One thread: the link's blocking waits run its event loop in short slices
  // and hand the rest of each slice to Qt here, so the windows repaint, move
  // and take input during a reading, and the Read button's own call carries
  // the whole cycle. A close that arrives meanwhile cancels the link
  // (closeEvent); the cycle then ends with ETzCancelled at its next wait or
  // request, and btnReadClick carries out the close.
  FCycle.Link().SetWaitHook([] { QCoreApplication::processEvents(); });

  FormCreate();
}

// A modal box would run an event loop inside the destruction.
TfrmMain::~TfrmMain() {
  if (const QString error = FormDestroy(); !error.isEmpty()) qWarning("%s", qUtf8Printable(error));
}

QLabel* TfrmMain::NewPanel(QWidget* box, TPanel panel, int left, int top, int width) {
  const std::string_view name = PanelName(panel);
  auto* label = NewLabel(box, QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())),
                         {}, {left, top, width, 25});
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  label->setContentsMargins(5, 5, 5, 5);
  label->setFrameShape(QFrame::NoFrame);
  label->setAutoFillBackground(true);
  QPalette palette = label->palette();
  palette.setColor(QPalette::Window, Qt::white);
  palette.setColor(QPalette::WindowText, Qt::black);
  label->setPalette(palette);
  FPanels[static_cast<std::size_t>(panel)] = label;
  return label;
}

QLabel* TfrmMain::Panel(TPanel panel) const {
  return FPanels[static_cast<std::size_t>(panel)];
}

void TfrmMain::FormCreate() {
  FCycle.ClearValues();
  {
    const QSettings ini(FIniPath, QSettings::IniFormat);
    FLastAddr = IniText(ini.value(AddrKey));
    FLastPort = IniText(ini.value(PortKey));
    if (ini.status() != QSettings::NoError)
      ReportError(SettingsError(ini.status(), FIniPath, "read"));
  }
  edtIPAddr->setText(FLastAddr);
  edtIPPort->setText(FLastPort);
}

QString TfrmMain::FormDestroy() {
  if (FDestroyed) return {};
  FDestroyed = true;
  const QString addr = edtIPAddr->text();
  const QString port = edtIPPort->text();
  if (addr == FLastAddr && port == FLastPort) return {};

  // The user's configuration folder may not exist yet; a failure here shows
  // as the write's failure below.
  QDir().mkpath(QFileInfo(FIniPath).absolutePath());
  QSettings ini(FIniPath, QSettings::IniFormat);
  ini.setValue(AddrKey, addr);
  ini.setValue(PortKey, port);
  ini.sync();
  if (ini.status() != QSettings::NoError) return SettingsError(ini.status(), FIniPath, "write");
  return {};
}

void TfrmMain::btnReadClick() noexcept {
  if (FCycle.Running()) return;
  btnRead->setEnabled(false);
  // No exception may cross Qt's event loop. Our own errors end in the error
  // box. Any other (no memory, a bug) leaves the program in an unknown state
  // and must not pass for a meter's failure: it ends the program, its text
  // on stderr (qFatal), or through noexcept when it is no std::exception.
  try {
    FCycle.ClearValues();
    FCycle.ReadAll();
    ShowMissing();
  } catch (const EAbort&) {
  } catch (const ETzCancelled&) {
  } catch (const Exception& e) {
    ReportError(FromView(ErrorText(e)));
  } catch (const std::exception& e) {
    qFatal("Internal error in a reading: %s", e.what());
  }
  btnRead->setEnabled(true);
  if (FCloseRequested) {
    FCloseRequested = false;
    close();
  }
}

void TfrmMain::ShowMissing() {
  const TMeterReading& reading = FCycle.Reading();
  for (const TValueRow& row : MeterValues) {
    if (reading.Values[static_cast<std::size_t>(row.Panel)]) continue;
    const std::string group = GroupName(row);
    for (const TGroupFailure& failure : reading.Failures) {
      if (failure.Group == group) Panel(row.Panel)->setToolTip(ReasonText(FailuresText({failure})));
    }
  }
  if (MissingValues(reading) < PanelCount) return;
  if (const auto reason = MissingReason(reading)) ReportError(ReasonText(*reason));
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  if (FCycle.Running()) {
    FCloseRequested = true;
    FCycle.Cancel();
    event->ignore();
    return;
  }
  if (const QString error = FormDestroy(); !error.isEmpty()) ReportError(error);
  event->accept();
}

void TfrmMain::ReportError(const QString& message) {
  if (FReportError)
    FReportError(message);
  else
    QMessageBox::critical(this, Caption, message);
}

std::string TfrmMain::AddressText() const {
  return edtIPAddr->text().toStdString();
}

std::string TfrmMain::PortText() const {
  return edtIPPort->text().toStdString();
}

std::string TfrmMain::DecimalSeparator() const {
  return QLocale().decimalPoint().toStdString();
}

// A new caption drops the reason the panel's last one was missing.
void TfrmMain::SetValue(TPanel panel, const std::string& caption, std::optional<TMeterValue>) {
  Panel(panel)->setText(QString::fromStdString(caption));
  Panel(panel)->setToolTip({});
}

void TfrmMain::ShowProgress(std::string_view message, int max) {
  tezora::ShowProgress(FromView(message), max);
}

void TfrmMain::StepProgress(int position, std::string_view message) {
  tezora::StepProgress(position, FromView(message));
}

void TfrmMain::HideProgress() {
  tezora::HideProgress();
}

}  // namespace tezora
