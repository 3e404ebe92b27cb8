// The main window and the progress window through their real widgets, with
// real INI files in a temporary folder and the simulated meter on loopback.

#include <QElapsedTimer>
#include <QFile>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProcess>
#include <QProgressBar>
#include <QSettings>
#include <QStyleOptionGroupBox>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>
#include <QToolButton>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif
#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>
#endif

#include "forms/fMain.h"
#include "forms/fProgress.h"
#include "sim/uSimMeter.h"

using namespace tezora;
using namespace std::chrono_literals;

namespace {

constexpr TLinkTimeouts ShortTimeouts{1000ms, 500ms, 200ms, 100ms};

struct TProgressSample {
  QString Message;
  int Position;
  int Maximum;
  bool ProgressVisible;
  bool ReadEnabled;
  bool MainVisible;
};

// The main window as the program has it, plus a record of what the progress
// window showed after each progress operation of a cycle.
class TRecordingMain : public TfrmMain {
 public:
  TRecordingMain(const QString& iniPath, QStringList& errors, TLinkTimeouts timeouts)
      : TfrmMain(iniPath, timeouts, [&errors](const QString& m) { errors << m; }) {}

  std::vector<TProgressSample> Samples;
  // Runs after each step of a cycle, while the cycle waits for nothing.
  std::function<void()> OnStep;

  void ShowProgress(std::string_view message, int max) override {
    TfrmMain::ShowProgress(message, max);
    Sample();
  }
  void StepProgress(int position, std::string_view message) override {
    TfrmMain::StepProgress(position, message);
    Sample();
    if (OnStep) OnStep();
  }
  void HideProgress() override {
    TfrmMain::HideProgress();
    Sample();
  }

 private:
  void Sample() {
    Samples.push_back({frmProgress->lblMessage->text(), frmProgress->prbProgress->value(),
                       frmProgress->prbProgress->maximum(), frmProgress->isVisible(),
                       btnRead->isEnabled(), isVisible()});
  }
};

sim::TSimConfig QuietSim() {
  sim::TSimConfig config;
  config.Drift = false;
  config.Greeting = "TEZORA K2 SIMULATOR";
  return config;
}

QStringList PanelTexts(const TfrmMain& frm) {
  QStringList texts;
  for (int i = 0; i < PanelCount; ++i) texts << frm.Panel(static_cast<TPanel>(i))->text();
  return texts;
}

const QStringList AllEmpty = QStringList(PanelCount, "---");

QStringList PanelTips(const TfrmMain& frm) {
  QStringList tips;
  for (int i = 0; i < PanelCount; ++i) tips << frm.Panel(static_cast<TPanel>(i))->toolTip();
  return tips;
}

// Fourteen texts, empty but for the panels given.
QStringList ForPanels(std::initializer_list<std::pair<TPanel, QString>> texts) {
  QStringList list(PanelCount);
  for (const auto& [panel, text] : texts) list[static_cast<int>(panel)] = text;
  return list;
}

// The texts of every energy panel, each with its register put for %1.
QStringList ForEnergyPanels(const QString& text) {
  QStringList list(PanelCount);
  for (const TValueRow& row : MeterValues)
    if (row.Quantity == TQuantity::Energy)
      list[static_cast<int>(row.Panel)] = text.arg(row.Register);
  return list;
}

const QStringList FilledPanels{"230 V",  "229 V", "231 V",   "10.0 A", "10.1 A",
                               "10.2 A", "0.95",  "0.96",    "0.94",   "123.456",
                               "65.432", "9.876", "150.000", "48.000"};

sim::TSimConfig SilentSim() {
  sim::TSimConfig config = QuietSim();
  config.Fault = sim::TSimFault::Silent;
  return config;
}

bool TakesNewFiles(const QString& folder) {
  QTemporaryFile probe(folder + "/probe-XXXXXX");
  return probe.open();
}

// Makes a folder refuse new files for real, as a program folder does for a
// user: its permission bits alone do not stop root, so root also gives up the
// capability that passes them by, on this thread only and for the guard's
// lifetime. Linux-specific: raw capget/capset act on the calling thread alone.
// On Windows a folder's read-only attribute does not stop new files, its
// access list does: read and list only, for everyone. Wine turns that list
// into the folder's permission bits, which its wineserver, the process that
// creates the files, passes when it runs as root.
class TReadOnlyFolder {
 public:
  explicit TReadOnlyFolder(QString path) : FPath(std::move(path)) {
    FPermissions = QFile::permissions(FPath);
    QFile::setPermissions(FPath, QFile::ReadOwner | QFile::ExeOwner);
#ifdef __linux__
    if (geteuid() == 0 && syscall(SYS_capget, &FHeader, FSaved) == 0) {
      __user_cap_data_struct reduced[2] = {FSaved[0], FSaved[1]};
      reduced[CAP_TO_INDEX(CAP_DAC_OVERRIDE)].effective &= ~CAP_TO_MASK(CAP_DAC_OVERRIDE);
      FDropped = syscall(SYS_capset, &FHeader, reduced) == 0;
    }
#endif
#ifdef _WIN32
    if (GetNamedSecurityInfoW(FNative.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &FSavedDacl, nullptr, &FSaved) != ERROR_SUCCESS)
      return;
    PSECURITY_DESCRIPTOR readOnly = nullptr;
    PACL dacl = nullptr;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    // Everyone may read and list; adding a file or a folder (0x6) is denied,
    // which Wine needs spelt out to clear the write bits.
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(D;;0x6;;;WD)(A;OICI;FRFX;;;WD)",
                                                             SDDL_REVISION_1, &readOnly, nullptr) &&
        GetSecurityDescriptorDacl(readOnly, &present, &dacl, &defaulted)) {
      FRestricted =
          SetNamedSecurityInfoW(FNative.data(), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
    }
    LocalFree(readOnly);
#endif
  }
  ~TReadOnlyFolder() {
#ifdef __linux__
    if (FDropped) syscall(SYS_capset, &FHeader, FSaved);
#endif
#ifdef _WIN32
    if (FRestricted)
      SetNamedSecurityInfoW(FNative.data(), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, FSavedDacl, nullptr);
    LocalFree(FSaved);
#endif
    QFile::setPermissions(FPath, FPermissions);
  }
  TReadOnlyFolder(const TReadOnlyFolder&) = delete;
  TReadOnlyFolder& operator=(const TReadOnlyFolder&) = delete;

 private:
  QString FPath;
  QFile::Permissions FPermissions;
#ifdef __linux__
  __user_cap_header_struct FHeader{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct FSaved[2]{};
  bool FDropped = false;
#endif
#ifdef _WIN32
  std::wstring FNative = QDir::toNativeSeparators(FPath).toStdWString();
  PSECURITY_DESCRIPTOR FSaved = nullptr;  // owns FSavedDacl
  PACL FSavedDacl = nullptr;
  bool FRestricted = false;
#endif
};

QString Show(QRect rect) {
  return QString("%1,%2 %3x%4").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

// A group box's title as its style draws it.
QRect TitleRect(const QGroupBox* box) {
  QStyleOptionGroupBox option;
  option.initFrom(box);
  option.text = box->title();
  option.textAlignment = box->alignment();
  option.lineWidth = 1;
  option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
  return box->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box);
}

// Where a label draws its text, in its parent's coordinates, as QLabel does.
QRect TextRect(const QLabel* label) {
  return label->style()
      ->itemTextRect(label->fontMetrics(), label->contentsRect(),
                     static_cast<int>(label->alignment().toInt()), true, label->text())
      .translated(label->pos());
}

// The part of a control that another must not cover: a label without a
// background is only its text.
QRect Visible(const QWidget* control) {
  const auto* label = qobject_cast<const QLabel*>(control);
  if (label && !label->autoFillBackground()) return TextRect(label);
  return control->geometry();
}

// The pixels a label's text covers at least half as much as its darkest
// pixel, in the label's coordinates, drawn as QLabel draws it but without its
// clip. The fainter edge of anti-aliased text may be cut without harm. Text
// that is black somewhere counts from half grey; a font engine that draws
// thin strokes light only (Wine's, for a dash at 11 pixels) still has ink.
QRect InkRect(const QLabel* label) {
  constexpr int Border = 32;  // room for ink that leaves the label
  QImage canvas(label->size() + QSize(2 * Border, 2 * Border), QImage::Format_RGB32);
  canvas.fill(Qt::white);
  {
    QPainter painter(&canvas);
    painter.setFont(label->font());
    painter.setPen(Qt::black);
    painter.drawText(label->contentsRect().translated(Border, Border),
                     static_cast<int>(label->alignment().toInt() | Qt::TextDontClip),
                     label->text());
  }
  int darkest = 255;
  for (int y = 0; y < canvas.height(); ++y)
    for (int x = 0; x < canvas.width(); ++x) darkest = std::min(darkest, qGray(canvas.pixel(x, y)));
  const int threshold = 255 - (255 - darkest) / 2;
  QRect ink;
  for (int y = 0; y < canvas.height(); ++y)
    for (int x = 0; x < canvas.width(); ++x)
      if (qGray(canvas.pixel(x, y)) < threshold) ink |= QRect(x - Border, y - Border, 1, 1);
  return ink;
}

// Where a label's text leaves its contents: a description, or empty.
QString CutText(const QLabel* label) {
  const QRect ink = InkRect(label);
  const QRect room = label->contentsRect();
  if (room.contains(ink)) return {};
  return QString("\"%1\" is drawn at %2 in %3").arg(label->text(), Show(ink), Show(room));
}

// The faults of the controls on `parent` and on the controls below it: a control reaching out of
// its parent's client area (for a group box: within its frame, below its title), a control covering
// what another on the same parent shows, a text cut off by its control.
QStringList LayoutFaults(const QWidget* parent) {
  QList<const QWidget*> controls;
  for (const QObject* child : parent->children()) {
    const auto* widget = qobject_cast<const QWidget*>(child);
    if (widget && !widget->isWindow()) controls << widget;
  }
  const QRect area = parent->contentsRect();
  QStringList faults;
  const auto fault = [&faults](const QWidget* control, const QString& what) {
    faults << control->objectName() + ": " + what;
  };
  for (qsizetype i = 0; i < controls.size(); ++i) {
    const QWidget* control = controls[i];
    const QRect place = control->geometry();
    if (!area.contains(place))
      fault(control,
            QString("%1 leaves %2 of %3").arg(Show(place), Show(area), parent->objectName()));
    for (qsizetype j = i + 1; j < controls.size(); ++j) {
      const QWidget* other = controls[j];
      if (Visible(control).intersects(Visible(other)))
        fault(control, QString("%1 overlaps %2 %3")
                           .arg(Show(Visible(control)), other->objectName(), Show(Visible(other))));
    }
    if (const auto* label = qobject_cast<const QLabel*>(control)) {
      if (const QString cut = CutText(label); !cut.isEmpty()) fault(control, cut);
    }
    if (const auto* box = qobject_cast<const QGroupBox*>(control)) {
      const QRect title = TitleRect(box);
      if (!box->rect().contains(title) || title.bottom() >= box->contentsRect().top())
        fault(control, QString("title %1 not above the contents %2 inside %3")
                           .arg(Show(title), Show(box->contentsRect()), Show(box->rect())));
    }
    faults << LayoutFaults(control);
  }
  return faults;
}

// The widest caption each kind of value panel gets from a working meter.
struct TWidestCaption {
  const char* NamePrefix;
  const char* Caption;
};
constexpr TWidestCaption WidestCaptions[] = {
    {"pnlVoltage", "999 V"},
    {"pnlCurrent", "999.9 A"},
    {"pnlPowerFactor", "-1.00"},
    {"pnlEnergy", "999999.999"},
};

QString WidestCaption(const QLabel* panel, QChar separator) {
  for (const TWidestCaption& widest : WidestCaptions)
    if (panel->objectName().startsWith(widest.NamePrefix))
      return QString(widest.Caption).replace('.', separator);
  return {};
}

// The picture of the filled main window is compared with this file; with
// TEZORA_UPDATE_REFERENCE=1 in the environment the test writes it instead:
//   TEZORA_UPDATE_REFERENCE=1 ctest --preset default -R test_forms
const QString ReferencePath = TEZORA_FORMS_SOURCE_DIR "/main-window.png";
const QString OutputFolder = TEZORA_FORMS_BINARY_DIR;
// A pixel differs when one of its channels differs by more than this (the
// white of a panel and the window's grey are 16 apart); the picture differs
// when more than MaxDifferingPixels of its pixels differ. On the machine that
// drew the reference the picture is exact; the allowance is for the
// anti-aliasing of other builds of the font engine. A panel one pixel out of
// place differs in about 200 pixels, more than the allowance.
constexpr int ChannelTolerance = 12;
constexpr double MaxDifferingPixels = 0.001;

// The pixels of `actual` that differ from `expected` in red over a faded
// `actual`; counts them in `differing`.
QImage DiffImage(const QImage& actual, const QImage& expected, qsizetype& differing) {
  QImage diff(actual.size(), QImage::Format_RGB32);
  differing = 0;
  for (int y = 0; y < actual.height(); ++y) {
    for (int x = 0; x < actual.width(); ++x) {
      const QRgb a = actual.pixel(x, y);
      const QRgb e = expected.pixel(x, y);
      const int distance = std::max({std::abs(qRed(a) - qRed(e)), std::abs(qGreen(a) - qGreen(e)),
                                     std::abs(qBlue(a) - qBlue(e))});
      if (distance > ChannelTolerance) {
        ++differing;
        diff.setPixel(x, y, qRgb(255, 0, 0));
      } else {
        const int grey = 192 + qGray(a) / 4;
        diff.setPixel(x, y, qRgb(grey, grey, grey));
      }
    }
  }
  return diff;
}

// Set in the child process of foreignErrorEndsProgram.
constexpr const char* ForeignErrorChild = "TEZORA_FORMS_FOREIGN_ERROR_CHILD";
// Set by settings-location.sh, which runs this program copied under the
// window's name: the port that programSettings types.
constexpr const char* ProgramSettingsPort = "TEZORA_FORMS_PROGRAM_PORT";

// A main window whose progress window is broken by an error that is not the
// system's own.
class TBrokenMain : public TfrmMain {
 public:
  TBrokenMain(const QString& iniPath, QStringList& errors)
      : TfrmMain(iniPath, ShortTimeouts, [&errors](const QString& m) { errors << m; }) {}

  void ShowProgress(std::string_view, int) override { throw std::runtime_error("broken holder"); }
};

}  // namespace

class TTestForms : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void init();
  void cleanup();

  void mainWindowFrame();
  void groupBoxes_data();
  void groupBoxes();
  void layout_data();
  void layout();
  void rendering();
  void valuePanels();
  void progressWindow();
  void progressProcedures();

  void readFillsPanels_data();
  void readFillsPanels();
  void refusedConnectionIsReported();
  void noValueIsReported_data();
  void noValueIsReported();
  void missingValuesTellWhy_data();
  void missingValuesTellWhy();
  void enterReads_data();
  void enterReads();
  void portErrors_data();
  void portErrors();
  void closeBeforeConnecting();
  void closeDuringSilentRead();
  void eventsFlowDuringSilentRead();
  void foreignErrorEndsProgram();

  void settings_data();
  void settings();
  void settingsFailures_data();
  void settingsFailures();
  void settingsLocation_data();
  void settingsLocation();
  void programSettings();

 private:
  std::unique_ptr<TRecordingMain> NewWindow(const QString& iniPath,
                                            TLinkTimeouts timeouts = ShortTimeouts);
  std::unique_ptr<TRecordingMain> NewWindow() { return NewWindow(IniPath()); }
  QString IniPath() const { return FDir->filePath("TezoraK2Demo.ini"); }
  static void TypeInto(QLineEdit* edit, const QString& text);

  std::unique_ptr<TfrmProgress> FProgress;
  std::unique_ptr<QTemporaryDir> FDir;
  QStringList FErrors;
};

void TTestForms::initTestCase() {
  QApplication::setQuitOnLastWindowClosed(false);
  FProgress = std::make_unique<TfrmProgress>();
  frmProgress = FProgress.get();
}

void TTestForms::cleanupTestCase() {
  frmProgress = nullptr;
  FProgress.reset();
}

void TTestForms::init() {
  FDir = std::make_unique<QTemporaryDir>();
  QVERIFY(FDir->isValid());
  FErrors.clear();
  QLocale::setDefault(QLocale::c());
}

void TTestForms::cleanup() {
  FDir.reset();
}

std::unique_ptr<TRecordingMain> TTestForms::NewWindow(const QString& iniPath,
                                                      TLinkTimeouts timeouts) {
  auto frm = std::make_unique<TRecordingMain>(iniPath, FErrors, timeouts);
  frm->show();
  return frm;
}

void TTestForms::TypeInto(QLineEdit* edit, const QString& text) {
  edit->clear();
  // keyClicks takes Latin-1 only; Cyrillic goes in as key events with text.
  for (const QChar ch : text)
    QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(ch), Qt::NoModifier);
}

void TTestForms::mainWindowFrame() {
  const auto frm = NewWindow();
  QCOMPARE(frm->objectName(), "frmMain");
  QCOMPARE(frm->windowTitle(), "TezoraK2 Demo");
  QCOMPARE(frm->size(), QSize(281, 457));
  QCOMPARE(frm->minimumSize(), frm->maximumSize());
  QCOMPARE(frm->pos(), QPoint(604, 174));
  const Qt::WindowFlags flags = frm->windowFlags();
  QVERIFY(flags.testFlag(Qt::WindowSystemMenuHint));
  QVERIFY(flags.testFlag(Qt::WindowMinimizeButtonHint));
  QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
  QCOMPARE(frm->font().family(), "Tahoma");
  QCOMPARE(frm->font().pixelSize(), 11);

  QCOMPARE(frm->btnRead->text(), QString());
  QCOMPARE(frm->btnRead->size(), QSize(24, 24));
  QCOMPARE(frm->btnRead->iconSize(), QSize(16, 16));
  QVERIFY(!frm->btnRead->icon().isNull());
  QVERIFY(frm->btnRead->autoRaise());
  QCOMPARE(frm->btnRead->focusPolicy(), Qt::NoFocus);

  // The two boxes are the only stops of the tab chain, address first.
  QList<QWidget*> stops;
  QWidget* widget = frm->edtIPAddr;
  do {
    if (widget->focusPolicy() & Qt::TabFocus) stops << widget;
    widget = widget->nextInFocusChain();
  } while (widget != frm->edtIPAddr);
  QCOMPARE(stops, (QList<QWidget*>{frm->edtIPAddr, frm->edtIPPort}));
}

void TTestForms::groupBoxes_data() {
  QTest::addColumn<QString>("title");
  QTest::newRow("gbxAddr") << " Адрес ";
  QTest::newRow("gbxInstant") << " Моментни стойности ";
  QTest::newRow("gbxEnergy") << " Тритарифно отчитане ";
  QTest::newRow("GroupBox1") << " Двутарифно отчитане ";
}

void TTestForms::groupBoxes() {
  QFETCH(QString, title);
  const auto frm = NewWindow();
  const auto* box = frm->findChild<QGroupBox*>(QTest::currentDataTag());
  QVERIFY(box);
  QCOMPARE(box->parentWidget(), frm.get());
  QCOMPARE(box->title(), title);
}

void TTestForms::layout_data() {
  QTest::addColumn<bool>("progress");
  QTest::addColumn<QChar>("separator");  // null: the panels show "---"
  QTest::newRow("main window, no values") << false << QChar();
  QTest::newRow("main window, widest values, point") << false << QChar('.');
  QTest::newRow("main window, widest values, comma") << false << QChar(',');
  QTest::newRow("progress window, longest message") << true << QChar();
}

void TTestForms::layout() {
  QFETCH(bool, progress);
  QFETCH(QChar, separator);
  const auto frm = NewWindow();
  const QWidget* window = frm.get();
  if (progress) {
    ShowProgress("Read power factor...", 6);
    window = frmProgress;
  } else if (!separator.isNull()) {
    for (int i = 0; i < PanelCount; ++i) {
      const auto panel = static_cast<TPanel>(i);
      const QString caption = WidestCaption(frm->Panel(panel), separator);
      QVERIFY(!caption.isEmpty());
      frm->SetValue(panel, caption.toStdString(), std::nullopt);
    }
  }
  const QStringList faults = LayoutFaults(window);
  HideProgress();
  QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
}

// The filled main window looks as the reference picture shows, which a reader
// checks by eye once: the test finds what changes it.
void TTestForms::rendering() {
#ifndef __linux__
  QSKIP("the reference picture is drawn on Linux, with DejaVu Sans; this system has other fonts");
#endif
  if (QGuiApplication::platformName() != "offscreen")
    QSKIP("the reference picture is drawn by the offscreen platform");
  const sim::TSimMeter meter(QuietSim());
  const auto frm = NewWindow();
  if (QFontInfo(frm->font()).family() != "DejaVu Sans")
    QSKIP("the reference picture has DejaVu Sans in place of Tahoma");
  TypeInto(frm->edtIPAddr, "127.0.0.1");
  TypeInto(frm->edtIPPort, QString::number(meter.Port()));
  QTest::mouseClick(frm->btnRead, Qt::LeftButton);
  QCOMPARE(FErrors, QStringList());
  // The picture holds no varying port, blinking cursor or hovered button.
  frm->edtIPPort->setText("4001");
  if (QWidget* focus = QApplication::focusWidget()) focus->clearFocus();
  QTest::mouseMove(frm.get(), QPoint(frm->width() - 2, frm->height() - 2));
  const QImage actual = frm->grab().toImage().convertToFormat(QImage::Format_RGB32);

  if (qEnvironmentVariableIntValue("TEZORA_UPDATE_REFERENCE") == 1) {
    QVERIFY(actual.save(ReferencePath, "PNG"));
    QSKIP(qPrintable("the reference picture was written: " + ReferencePath));
  }
  const QImage expected(ReferencePath);
  QVERIFY2(!expected.isNull(), qPrintable("cannot read " + ReferencePath));
  const QString actualPath = OutputFolder + "/main-window-actual.png";
  if (actual.size() != expected.size()) {
    actual.save(actualPath, "PNG");
    QFAIL(qPrintable(QString("the window is drawn %1x%2, the reference %3x%4; see %5")
                         .arg(actual.width())
                         .arg(actual.height())
                         .arg(expected.width())
                         .arg(expected.height())
                         .arg(actualPath)));
  }
  qsizetype differing = 0;
  const QImage diff = DiffImage(actual, expected.convertToFormat(QImage::Format_RGB32), differing);
  const auto allowed = static_cast<qsizetype>(
      MaxDifferingPixels * static_cast<double>(actual.width() * actual.height()));
  if (differing > allowed) {
    const QString diffPath = OutputFolder + "/main-window-diff.png";
    actual.save(actualPath, "PNG");
    diff.save(diffPath, "PNG");
    QFAIL(qPrintable(QString("%1 pixels differ from the reference, at most %2 may; see %3 and %4")
                         .arg(differing)
                         .arg(allowed)
                         .arg(actualPath, diffPath)));
  }
}

void TTestForms::valuePanels() {
  const auto frm = NewWindow();
  for (int i = 0; i < PanelCount; ++i) {
    const QLabel* panel = frm->Panel(static_cast<TPanel>(i));
    QCOMPARE(panel->objectName(), QString::fromLatin1(PanelName(static_cast<TPanel>(i))));
    QCOMPARE(panel->alignment(), Qt::AlignRight | Qt::AlignVCenter);
    QCOMPARE(panel->contentsMargins(), QMargins(5, 5, 5, 5));
    QCOMPARE(panel->frameShape(), QFrame::NoFrame);
    QVERIFY(panel->autoFillBackground());
    QCOMPARE(panel->palette().color(QPalette::Window), QColor(Qt::white));
    QCOMPARE(panel->palette().color(QPalette::WindowText), QColor(Qt::black));
    QCOMPARE(panel->font().family(), "Tahoma");
  }
}

void TTestForms::progressWindow() {
  QCOMPARE(frmProgress->windowTitle(), " TezoraK2 Demo");
  QCOMPARE(frmProgress->size(), QSize(297, 64));
  QCOMPARE(frmProgress->minimumSize(), frmProgress->maximumSize());
  const Qt::WindowFlags flags = frmProgress->windowFlags();
  QCOMPARE(flags & Qt::WindowType_Mask, Qt::Tool);
  QVERIFY(flags.testFlag(Qt::WindowStaysOnTopHint));
  QVERIFY(flags.testFlag(Qt::CustomizeWindowHint));
  QVERIFY(!flags.testFlag(Qt::WindowCloseButtonHint));
  QVERIFY(!flags.testFlag(Qt::WindowSystemMenuHint));
  QCOMPARE(frmProgress->font().family(), "MS Sans Serif");
  QCOMPARE(frmProgress->font().pixelSize(), 11);
  QVERIFY(frmProgress->lblMessage->alignment().testFlag(Qt::AlignVCenter));
  QCOMPARE(frmProgress->prbProgress->minimum(), 0);
}

void TTestForms::progressProcedures() {
  const QLabel* message = frmProgress->lblMessage;
  const QProgressBar* bar = frmProgress->prbProgress;

  ShowProgress("Connecting...", 6);
  QVERIFY(frmProgress->isVisible());
  QCOMPARE(message->text(), "Connecting...");
  QCOMPARE(bar->value(), 0);
  QCOMPARE(bar->maximum(), 6);

  StepProgress(5, "Read energy 2...");
  StepProgress(6, "");
  QCOMPARE(message->text(), "Read energy 2...");
  QCOMPARE(bar->value(), 6);
  StepProgress(9, "");
  QCOMPARE(bar->value(), 6);

  HideProgress();
  QVERIFY(!frmProgress->isVisible());
  QCOMPARE(message->text(), "Read energy 2...");

  // The next cycle starts from 0 of its maximum and keeps the old text when
  // given none.
  ShowProgress("", 6);
  QCOMPARE(message->text(), "Read energy 2...");
  QCOMPARE(bar->value(), 0);
  QCOMPARE(bar->maximum(), 6);
  HideProgress();
}

void TTestForms::readFillsPanels_data() {
  QTest::addColumn<QLocale>("locale");
  QTest::addColumn<QStringList>("expected");
  QTest::newRow("C locale") << QLocale::c() << FilledPanels;
  QTest::newRow("Bulgarian locale")
      << QLocale(QLocale::Bulgarian, QLocale::Bulgaria)
      << QStringList{"230 V", "229 V", "231 V",   "10,0 A", "10,1 A", "10,2 A",  "0,95",
                     "0,96",  "0,94",  "123,456", "65,432", "9,876",  "150,000", "48,000"};
}

void TTestForms::readFillsPanels() {
  QFETCH(QLocale, locale);
  QFETCH(QStringList, expected);
  QLocale::setDefault(locale);
  const sim::TSimMeter meter(QuietSim());
  const auto frm = NewWindow();
  TypeInto(frm->edtIPAddr, "127.0.0.1");
  TypeInto(frm->edtIPPort, QString::number(meter.Port()));

  QTest::mouseClick(frm->btnRead, Qt::LeftButton);

  QCOMPARE(PanelTexts(*frm), expected);
  QCOMPARE(FErrors, QStringList());
  QVERIFY(frm->btnRead->isEnabled());
  QVERIFY(!frmProgress->isVisible());

  const std::vector<TProgressSample>& samples = frm->Samples;
  QCOMPARE(samples.size(), std::size_t{8});
  const char* const messages[] = {"Connecting...",        "Read voltage...",  "Read current...",
                                  "Read power factor...", "Read energy 3...", "Read energy 2...",
                                  "Read energy 2..."};
  for (int step = 0; step <= 6; ++step) {
    const TProgressSample& sample = samples[static_cast<std::size_t>(step)];
    QCOMPARE(sample.Message, messages[step]);
    QCOMPARE(sample.Position, step);
    QCOMPARE(sample.Maximum, 6);
    QVERIFY(sample.ProgressVisible);
    QVERIFY(!sample.ReadEnabled);
  }
  QVERIFY(!samples.back().ProgressVisible);
}

void TTestForms::refusedConnectionIsReported() {
  std::uint16_t port = 0;
  {
    const sim::TSimMeter meter(QuietSim());
    port = meter.Port();
  }
  std::string expected;
  try {
    TMeterLink link(ShortTimeouts);
    link.OpenLink("127.0.0.1", std::to_string(port));
  } catch (const Exception& e) {
    expected = e.Message();
  }
  QVERIFY(!expected.empty());

  const auto frm = NewWindow();
  TypeInto(frm->edtIPAddr, "127.0.0.1");
  TypeInto(frm->edtIPPort, QString::number(port));
  QTest::mouseClick(frm->btnRead, Qt::LeftButton);

  QCOMPARE(FErrors, QStringList{QString::fromStdString(expected)});
  QCOMPARE(PanelTexts(*frm), AllEmpty);
  QVERIFY(frm->btnRead->isEnabled());
  QVERIFY(!frmProgress->isVisible());
  QCOMPARE(frm->Samples.size(), std::size_t{2});  // shown, then hidden
}

void TTestForms::noValueIsReported_data() {
  QTest::addColumn<int>("fault");
  QTest::addColumn<int>("readMs");
  QTest::addColumn<QString>("reason");  // how the reason of every group starts
  QTest::newRow("silent meter") << static_cast<int>(sim::TSimFault::Silent) << 100
                                << "no reply within 100 ms";
  // Replies come at once: the long time-out only keeps a busy machine from
  // turning them into time-outs.
  QTest::newRow("bad checksums") << static_cast<int>(sim::TSimFault::BadChecksum) << 5000
                                 << "Некоректна контролна сума в пакета: \"#A??";
}

// A reading that got no value at all says why in the error box, with the
// failure of every group in the order read, as tezora-read says it.
void TTestForms::noValueIsReported() {
  QFETCH(int, fault);
  QFETCH(int, readMs);
  QFETCH(QString, reason);
  sim::TSimConfig config = QuietSim();
  config.Fault = static_cast<sim::TSimFault>(fault);
  const sim::TSimMeter meter(config);
  TLinkTimeouts timeouts = ShortTimeouts;
  timeouts.Read = std::chrono::milliseconds(readMs);
  const auto frm = NewWindow(IniPath(), timeouts);
  TypeInto(frm->edtIPAddr, "127.0.0.1");
  TypeInto(frm->edtIPPort, QString::number(meter.Port()));
  QTest::mouseClick(frm->btnRead, Qt::LeftButton);

  QCOMPARE(PanelTexts(*frm), AllEmpty);
  QCOMPARE(FErrors.size(), 1);
  const QString& error = FErrors.front();
  QVERIFY2(!error.contains('\n') && !error.contains('\r'), qPrintable(error));
  QStringList groups;
  for (const TValueRow& row : MeterValues) {
    const QString group = QString::fromStdString(GroupName(row));
    if (groups.isEmpty() || groups.back() != group) groups << group;
  }
  const QStringList reasons = error.split("; ");
  QCOMPARE(reasons.size(), groups.size());
  for (qsizetype i = 0; i < groups.size(); ++i)
    QVERIFY2(reasons[i].startsWith(groups[i] + ": " + reason), qPrintable(reasons[i]));
  // Each panel names the failure of its own group.
  const QStringList tips = PanelTips(*frm);
  for (int i = 0; i < PanelCount; ++i) {
    const QString group = QString::fromStdString(GroupName(ValueRow(static_cast<TPanel>(i))));
    QVERIFY2(tips[i].startsWith(group + ": " + reason), qPrintable(tips[i]));
    QVERIFY2(reasons.contains(tips[i]), qPrintable(tips[i]));
  }
  QVERIFY(frm->btnRead->isEnabled());
  QVERIFY(!frmProgress->isVisible());
}

void TTestForms::missingValuesTellWhy_data() {
  QTest::addColumn<QChar>("command");
  QTest::addColumn<QString>("params");    // of the broken replies; %1: the request's
  QTest::addColumn<QStringList>("tips");  // how each panel's tooltip starts; empty: none
  QTest::newRow("energy values negative")
      << QChar('N') << "%1,FFFFFFFF"
      << ForEnergyPanels("energy %1: the value \"FFFFFFFF\" is negative");
  QTest::newRow("energy replies unreadable")
      << QChar('N') << "%1,XX" << ForEnergyPanels("energy %1: Некоректн");
  QTest::newRow("every register answered as 6")
      << QChar('N') << "06,0001E240"
      << ForPanels({{TPanel::Energy3T2, "energy 7: the reply is for register 6, not 7"},
                    {TPanel::Energy3T3, "energy 8: the reply is for register 6, not 8"},
                    {TPanel::Energy2T1, "energy 9: the reply is for register 6, not 9"},
                    {TPanel::Energy2T2, "energy 10: the reply is for register 6, not 10"}});
  QTest::newRow("currents unreadable") << QChar('I') << "0064,XX"
                                       << ForPanels({{TPanel::CurrentA, "current: Некоректн"},
                                                     {TPanel::CurrentB, "current: Некоректн"},
                                                     {TPanel::CurrentC, "current: Некоректн"}});
}

// When some values are missing, each empty panel's tooltip tells why, the
// filled ones have none, and no box interrupts; the next reading clears them.
void TTestForms::missingValuesTellWhy() {
  QFETCH(QChar, command);
  QFETCH(QString, params);
  QFETCH(QStringList, tips);
  auto broken = std::make_shared<std::atomic<bool>>(true);
  sim::TSimConfig config = QuietSim();
  config.ParamsFor = [broken, command = command.toLatin1(),
                      params](const TTezoraPacket& request) -> std::optional<std::string> {
    if (!*broken || request.Command != command) return std::nullopt;
    if (!params.contains("%1")) return params.toStdString();
    return params.arg(QString::fromStdString(request.Params)).toStdString();
  };
  const sim::TSimMeter meter(config);
  TLinkTimeouts timeouts = ShortTimeouts;
  timeouts.Read = 5000ms;  // the meter answers every request at once
  const auto frm = NewWindow(IniPath(), timeouts);
  TypeInto(frm->edtIPAddr, "127.0.0.1");
  TypeInto(frm->edtIPPort, QString::number(meter.Port()));
  QTest::mouseClick(frm->btnRead, Qt::LeftButton);

  QCOMPARE(FErrors, QStringList());
  const QStringList texts = PanelTexts(*frm);
  const QStringList shown = PanelTips(*frm);
  for (int i = 0; i < PanelCount; ++i) {
    const QString name = QString::fromLatin1(PanelName(static_cast<TPanel>(i)));
    if (tips[i].isEmpty()) {
      QVERIFY2(shown[i].isEmpty(), qPrintable(name + ": " + shown[i]));
      QCOMPARE(texts[i], FilledPanels[i]);
    } else {
      QVERIFY2(shown[i].startsWith(tips[i]), qPrintable(name + ": " + shown[i]));
      QCOMPARE(texts[i], "---");
    }
  }

  *broken = false;
  QTest::mouseClick(frm->btnRead, Qt::LeftButton);
  QCOMPARE(PanelTexts(*frm), FilledPanels);
  QCOMPARE(PanelTips(*frm), QStringList(PanelCount));
  QCOMPARE(FErrors, QStringList());
}

void TTestForms::enterReads_data() {
  QTest::addColumn<QString>("box");
  QTest::addColumn<int>("key");
  QTest::newRow("Return in the port box") << "edtIPPort" << static_cast<int>(Qt::Key_Return);
  QTest::newRow("Return in the address box") << "edtIPAddr" << static_cast<int>(Qt::Key_Return);
  QTest::newRow("keypad Enter in the port box") << "edtIPPort" << static_cast<int>(Qt::Key_Enter);
}

// Enter in either box reads as the Read button does; pressed again while the
// reading runs, it starts no second one.
void TTestForms::enterReads() {
  QFETCH(QString, box);
  QFETCH(int, key);
  const sim::TSimMeter meter(QuietSim());
  const auto frm = NewWindow();
  TypeInto(frm->edtIPAddr, "127.0.0.1");
  TypeInto(frm->edtIPPort, QString::number(meter.Port()));
  auto* edit = frm->findChild<QLineEdit*>(box);
  QVERIFY(edit);
  int steps = 0;
  frm->OnStep = [&] {
    if (++steps == 1) QTest::keyClick(edit, static_cast<Qt::Key>(key));
  };
  QTest::keyClick(edit, static_cast<Qt::Key>(key));

  QCOMPARE(PanelTexts(*frm), FilledPanels);
  QCOMPARE(FErrors, QStringList());
  QCOMPARE(frm->Samples.size(), std::size_t{8});  // one cycle
  QCOMPARE(meter.Requests().size(), std::size_t{8});
  QVERIFY(frm->btnRead->isEnabled());
}

void TTestForms::portErrors_data() {
  QTest::addColumn<QString>("port");
  for (const char* port : {"abc", "70000", "4001x", "0", ""})
    QTest::newRow(*port ? port : "empty") << QString(port);
}

void TTestForms::portErrors() {
  QFETCH(QString, port);
  const auto frm = NewWindow();
  TypeInto(frm->edtIPAddr, "127.0.0.1");
  TypeInto(frm->edtIPPort, port);
  QTest::mouseClick(frm->btnRead, Qt::LeftButton);

  QCOMPARE(
      FErrors,
      QStringList{QString("Not connected: the port \"%1\" is not a whole number from 1 to 65535")
                      .arg(port)});
  QCOMPARE(PanelTexts(*frm), AllEmpty);
  QVERIFY(!frmProgress->isVisible());
}

void TTestForms::closeBeforeConnecting() {
  const sim::TSimMeter meter(QuietSim());
  const QString port = QString::number(meter.Port());
  auto frm = NewWindow();
  TypeInto(frm->edtIPAddr, "127.0.0.1");
  TypeInto(frm->edtIPPort, port);

  // Arrives in the first progress operation: the cycle ends before it connects.
  QMetaObject::invokeMethod(frm.get(), &QWidget::close, Qt::QueuedConnection);
  QTest::mouseClick(frm->btnRead, Qt::LeftButton);

  QCOMPARE(frm->Samples.size(), std::size_t{2});  // shown, then hidden
  QVERIFY(frm->Samples[0].MainVisible);
  QCOMPARE(PanelTexts(*frm), AllEmpty);
  QVERIFY(!frm->isVisible());
  QVERIFY(!frmProgress->isVisible());
  QCOMPARE(FErrors, QStringList());
  QVERIFY(meter.Requests().empty());

  frm.reset();
  const QSettings ini(IniPath(), QSettings::IniFormat);
  QCOMPARE(ini.value("Last/Addr").toString(), "127.0.0.1");
  QCOMPARE(ini.value("Last/Port").toString(), port);
}

// With the default time-outs a silent meter holds each exchange for two
// seconds; the close must not wait for them.
void TTestForms::closeDuringSilentRead() {
  const sim::TSimMeter meter(SilentSim());
  const QString port = QString::number(meter.Port());
  auto frm = NewWindow(IniPath(), TLinkTimeouts{});
  TypeInto(frm->edtIPAddr, "127.0.0.1");
  TypeInto(frm->edtIPPort, port);

  // Closes the window once the meter holds the first request, while the link
  // waits for its reply. The whole click, connecting included, bounds the
  // time from that close to the end.
  std::size_t requestsAtClose = 0;
  QTimer closer;
  closer.setInterval(5);
  connect(&closer, &QTimer::timeout, [&] {
    if (requestsAtClose > 0) return;
    requestsAtClose = meter.Requests().size();
    if (requestsAtClose > 0) frm->close();
  });
  closer.start();
  QElapsedTimer sinceClick;
  sinceClick.start();
  QTest::mouseClick(frm->btnRead, Qt::LeftButton);
  const qint64 elapsed = sinceClick.elapsed();
  closer.stop();

  QCOMPARE(requestsAtClose, std::size_t{1});
  QVERIFY2(elapsed < 1000, qPrintable(QString::number(elapsed)));
  QVERIFY(!frm->isVisible());
  QVERIFY(!frmProgress->isVisible());
  QCOMPARE(PanelTexts(*frm), AllEmpty);
  QCOMPARE(FErrors, QStringList());
  {
    const QSettings ini(IniPath(), QSettings::IniFormat);
    QCOMPARE(ini.value("Last/Addr").toString(), "127.0.0.1");
    QCOMPARE(ini.value("Last/Port").toString(), port);
  }
  QTest::qWait(300);  // a resend would have arrived by now
  QCOMPARE(meter.Requests().size(), requestsAtClose);
}

// A timer keeps ticking while the link waits for a silent meter: the window
// handles its events during the wait, not only between the steps.
void TTestForms::eventsFlowDuringSilentRead() {
  const sim::TSimMeter meter(SilentSim());
  auto frm = NewWindow(IniPath(), TLinkTimeouts{});
  TypeInto(frm->edtIPAddr, "127.0.0.1");
  TypeInto(frm->edtIPPort, QString::number(meter.Port()));

  QElapsedTimer sinceTick;
  qint64 longestGap = 0;
  int ticksInRead = 0;
  QTimer ticker;
  ticker.setInterval(10);
  connect(&ticker, &QTimer::timeout, [&] {
    if (frm->btnRead->isEnabled() || meter.Requests().empty()) return;
    if (sinceTick.isValid()) longestGap = std::max(longestGap, sinceTick.restart());
    sinceTick.start();
    if (++ticksInRead == 10) frm->close();
  });
  ticker.start();
  QTest::mouseClick(frm->btnRead, Qt::LeftButton);
  ticker.stop();

  QVERIFY(ticksInRead >= 10);
  // Far below the read time-out of 1000 ms, which is when the wait would end.
  QVERIFY2(longestGap < 400, qPrintable(QString::number(longestGap)));
}

// An error that is not the system's own must not pass for a meter's failure:
// it ends the program with its text on stderr, and no error box shows. Runs
// itself again as a child process, which the error ends.
void TTestForms::foreignErrorEndsProgram() {
  if (qEnvironmentVariableIsSet(ForeignErrorChild)) {
    TBrokenMain frm(IniPath(), FErrors);
    frm.show();
    QTest::mouseClick(frm.btnRead, Qt::LeftButton);
    for (const QString& error : FErrors) qWarning("error box: %s", qUtf8Printable(error));
    return;
  }
  QProcess child;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(ForeignErrorChild, "1");
  // On Windows QtTest logs to the debugger rather than to a stdout that is no console.
  environment.insert("QT_FORCE_STDERR_LOGGING", "1");
  child.setProcessEnvironment(environment);
  child.setProcessChannelMode(QProcess::MergedChannels);  // QtTest logs qFatal on stdout
  // The platform too, which under Wine comes as an argument only.
  child.start(QCoreApplication::applicationFilePath(),
              {QTest::currentTestFunction(), "-platform", QGuiApplication::platformName()});
  QVERIFY(child.waitForFinished(60000));
  const QString err = QString::fromUtf8(child.readAll());
  QVERIFY2(child.exitStatus() == QProcess::CrashExit || child.exitCode() != 0, qPrintable(err));
  QVERIFY2(err.contains("Internal error in a reading: broken holder"), qPrintable(err));
  QVERIFY2(!err.contains("error box"), qPrintable(err));
}

void TTestForms::settings_data() {
  QTest::addColumn<QByteArray>("before");  // empty: no file
  QTest::addColumn<QString>("readAddr");
  QTest::addColumn<QString>("readPort");
  QTest::addColumn<QString>("typedAddr");
  QTest::addColumn<QString>("typedPort");
  QTest::addColumn<bool>("written");

  const QByteArray file =
      "; kept as it is unless the window writes\n[Last]\nAddr = 10.0.0.5\n"
      "Port = 4001\n";
  QTest::newRow("no file, nothing typed") << QByteArray() << ""
                                          << ""
                                          << ""
                                          << "" << false;
  QTest::newRow("no file, address typed") << QByteArray() << ""
                                          << ""
                                          << "10.0.0.7"
                                          << "" << true;
  QTest::newRow("texts restored") << file << "10.0.0.5"
                                  << "4001"
                                  << "10.0.0.5"
                                  << "4001" << false;
  QTest::newRow("only the port changed") << QByteArray("[Last]\nPort=4001\n") << ""
                                         << "4001"
                                         << ""
                                         << "4002" << true;
  QTest::newRow("case differs") << QByteArray("[Last]\nAddr=Meter\nPort=1\n") << "Meter"
                                << "1"
                                << "meter"
                                << "1" << true;
  QTest::newRow("other section only") << QByteArray("[Other]\nAddr=1.2.3.4\n") << ""
                                      << ""
                                      << ""
                                      << "" << false;
  QTest::newRow("comma in the value") << QByteArray("[Last]\nAddr=a,b\nPort=1\n") << "a,b"
                                      << "1"
                                      << "a,b"
                                      << "1" << false;
  QTest::newRow("UTF-8 text") << QByteArray("[Last]\nAddr=сървър\nPort=4001\n") << "сървър"
                              << "4001"
                              << "сървър"
                              << "4002" << true;
  // The file as version 1.0.0 wrote it, kept in the repository: a later
  // version reads it, and writes it again only when the texts change.
  QFile released(TEZORA_FORMS_SOURCE_DIR "/TezoraK2Demo-1.0.0.ini");
  QVERIFY(released.open(QIODevice::ReadOnly));
  const QByteArray releasedFile = released.readAll();
  QTest::newRow("1.0.0's file") << releasedFile << "табло-1"
                                << "4001"
                                << "табло-1"
                                << "4001" << false;
  QTest::newRow("1.0.0's file, port typed") << releasedFile << "табло-1"
                                            << "4001"
                                            << "табло-1"
                                            << "4002" << true;
  QTest::newRow("UTF-8 typed") << QByteArray() << ""
                               << ""
                               << "табло-1"
                               << "502" << true;
}

void TTestForms::settings() {
  QFETCH(QByteArray, before);
  QFETCH(QString, readAddr);
  QFETCH(QString, readPort);
  QFETCH(QString, typedAddr);
  QFETCH(QString, typedPort);
  QFETCH(bool, written);
  QFile file(IniPath());
  if (!before.isEmpty()) {
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(before);
    file.close();
  }

  auto frm = NewWindow();
  QCOMPARE(frm->edtIPAddr->text(), readAddr);
  QCOMPARE(frm->edtIPPort->text(), readPort);
  QCOMPARE(PanelTexts(*frm), AllEmpty);
  // Typing something else first shows that only the final text counts.
  TypeInto(frm->edtIPAddr, "x" + typedAddr);
  TypeInto(frm->edtIPAddr, typedAddr);
  TypeInto(frm->edtIPPort, typedPort);
  QVERIFY(frm->close());
  frm.reset();
  QCOMPARE(FErrors, QStringList());

  if (!written) {
    if (before.isEmpty()) {
      QVERIFY(!file.exists());
    } else {
      QVERIFY(file.open(QIODevice::ReadOnly));
      QCOMPARE(file.readAll(), before);
    }
    return;
  }
  const QSettings ini(IniPath(), QSettings::IniFormat);
  QVERIFY(ini.contains("Last/Addr"));
  QVERIFY(ini.contains("Last/Port"));
  QCOMPARE(ini.value("Last/Addr").toString(), typedAddr);
  QCOMPARE(ini.value("Last/Port").toString(), typedPort);
  QVERIFY(file.open(QIODevice::ReadOnly));
  QVERIFY(file.readAll().contains(typedAddr.toUtf8()));
}

void TTestForms::settingsFailures_data() {
  QTest::addColumn<bool>("onRead");
  QTest::addColumn<bool>("closed");  // or destroyed without a close
  QTest::newRow("settings path is a folder, closed") << true << true;
  QTest::newRow("settings path is a folder, destroyed") << true << false;
  QTest::newRow("folder of the settings path is a file, closed") << false << true;
  QTest::newRow("folder of the settings path is a file, destroyed") << false << false;
}

// A failed write is shown when the window closes; during its destruction no
// box may open, so the error goes to stderr.
void TTestForms::settingsFailures() {
  QFETCH(bool, onRead);
  QFETCH(bool, closed);
  QString iniPath;
  if (onRead) {
    iniPath = FDir->filePath("TezoraK2Demo.ini");
    QVERIFY(QDir(FDir->path()).mkdir("TezoraK2Demo.ini"));
  } else {
    QFile blocker(FDir->filePath("blocker"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    iniPath = FDir->filePath("blocker/TezoraK2Demo.ini");
  }

  auto frm = NewWindow(iniPath);
  const qsizetype readErrors = onRead ? 1 : 0;
  QCOMPARE(FErrors.size(), readErrors);
  TypeInto(frm->edtIPPort, "4001");
  // Named as the user's system writes paths (C:\...\TezoraK2Demo.ini on Windows).
  const QString shown = QDir::toNativeSeparators(iniPath);
  if (closed) {
    QVERIFY(frm->close());
  } else {
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression("settings file " + QRegularExpression::escape(shown)));
  }
  frm.reset();
  QCOMPARE(FErrors.size(), readErrors + (closed ? 1 : 0));
  for (const QString& error : FErrors) QVERIFY2(error.contains(shown), qPrintable(error));
}

void TTestForms::settingsLocation_data() {
  QTest::addColumn<bool>("readOnly");
  QTest::addColumn<QByteArray>("before");  // the file beside the program; empty: none
  QTest::addColumn<bool>("beside");
  QTest::newRow("portable: the program folder takes files") << false << QByteArray() << true;
  QTest::newRow("installed: read-only program folder") << true << QByteArray() << false;
  QTest::newRow("read-only program folder with its own file")
      << true << QByteArray("[Last]\nAddr=10.0.0.5\nPort=4001\n") << true;
}

void TTestForms::settingsLocation() {
  QFETCH(bool, readOnly);
  QFETCH(QByteArray, before);
  QFETCH(bool, beside);
  const QString programFolder = FDir->filePath("bin");
  const QString userFolder = FDir->filePath("home/.config/TezoraK2Demo");
  const QString program = programFolder + "/TezoraK2Demo";
  const QString besidePath = programFolder + "/TezoraK2Demo.ini";
  const QString userPath = userFolder + "/TezoraK2Demo.ini";
  QVERIFY(QDir().mkpath(programFolder));
  if (!before.isEmpty()) {
    QFile file(besidePath);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(before);
  }
  std::optional<TReadOnlyFolder> guard;
  if (readOnly) {
    guard.emplace(programFolder);
    if (TakesNewFiles(programFolder))
      QSKIP(
          "the folder still takes new files: what creates them passes its permissions (root, or "
          "under Wine a wineserver run by root)");
  }

  const QString path = SettingsPathFor(program, userFolder);
  QCOMPARE(path, beside ? besidePath : userPath);
  const QString addr = before.isEmpty() ? "10.0.0.9" : "10.0.0.5";
  const QString port = before.isEmpty() ? "502" : "4001";
  auto frm = NewWindow(path);
  TypeInto(frm->edtIPAddr, addr);
  TypeInto(frm->edtIPPort, port);
  QVERIFY(frm->close());
  frm.reset();
  QCOMPARE(FErrors, QStringList());

  // The next start finds the same file and what was typed.
  QCOMPARE(SettingsPathFor(program, userFolder), path);
  frm = NewWindow(path);
  QCOMPARE(frm->edtIPAddr->text(), addr);
  QCOMPARE(frm->edtIPPort->text(), port);
  QCOMPARE(QFileInfo::exists(besidePath), beside);
  QCOMPARE(QFileInfo::exists(userFolder), !beside);
}

// The window on the settings file the program picks for itself (beside it or
// in the user's configuration folder), as the program opens it; the port
// typed is written there at the close. settings-location.sh checks where.
void TTestForms::programSettings() {
  const QString port = qEnvironmentVariable(ProgramSettingsPort);
  if (port.isEmpty())
    QSKIP("settings-location.sh runs this as a copy of the program named TezoraK2Demo");
  auto frm = NewWindow(DefaultIniPath());
  TypeInto(frm->edtIPPort, port);
  QVERIFY(frm->close());
  frm.reset();
  QCOMPARE(FErrors, QStringList());
  qInfo("settings file: %s", qUtf8Printable(QDir::toNativeSeparators(DefaultIniPath())));
}

QTEST_MAIN(TTestForms)
#include "test_forms.moc"
