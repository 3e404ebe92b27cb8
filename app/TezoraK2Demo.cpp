// Start-up of the desktop program: the main window, the hidden progress
// window and the event loop.

#include <QApplication>
#include <QCommandLineParser>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "forms/fMain.h"
#include "forms/fProgress.h"

#ifndef TEZORA_VERSION
#define TEZORA_VERSION "unknown"
#endif

namespace {

constexpr int ExitUsage = 64;      // bad command line
constexpr int ExitNoDisplay = 69;  // no display could be opened

constexpr const char* ExitStatusHelp =
    "\nExit status:\n"
    "  0   the window was closed\n"
    "  64  bad usage: an unknown option, or an argument\n"
    "  69  no display could be opened (the reason is on stderr), e.g. without\n"
    "      DISPLAY or WAYLAND_DISPLAY\n";

// Qt finds out whether it can open a display only inside QApplication's
// constructor, and when it cannot it logs why and aborts through qFatal.
// Guessing beforehand from DISPLAY or WAYLAND_DISPLAY would miss a display
// that is named but not there, and would have to repeat how Qt picks its
// platform (-platform, QT_QPA_PLATFORM, the session type). So while the
// constructor runs, Qt's messages are held back, and a fatal one ends the
// program with one line naming what failed and status 69, before Qt can
// abort. After a good start the held messages go on to the usual handler.
class TDisplayGuard {
 public:
  TDisplayGuard() { FPrevious = qInstallMessageHandler(&Hold); }
  ~TDisplayGuard() {
    qInstallMessageHandler(FPrevious);
    const std::scoped_lock lock(FMutex);
    for (const THeld& held : FHeld) {
      const QMessageLogContext context(held.File.c_str(), held.Line, held.Function.c_str(),
                                       held.Category.c_str());
      if (FPrevious) FPrevious(held.Type, context, held.Message);
    }
    FHeld.clear();
  }
  TDisplayGuard(const TDisplayGuard&) = delete;
  TDisplayGuard& operator=(const TDisplayGuard&) = delete;

 private:
  struct THeld {
    QtMsgType Type;
    std::string Category, File, Function;
    int Line;
    QString Message;
  };

  static void Hold(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const std::scoped_lock lock(FMutex);
    if (type != QtFatalMsg) {
      FHeld.push_back({type, Text(context.category), Text(context.file), Text(context.function),
                       context.line, message});
      return;
    }
    // The platform plugins say what failed under "qt.qpa..." (the display
    // they could not reach, the plugin that failed); Qt's fatal message
    // adds only advice. A plugin that fails with its own fatal message has
    // said it there.
    QStringList reasons;
    for (const THeld& held : FHeld)
      if (QString::fromStdString(held.Category).startsWith("qt.qpa"))
        reasons << FirstLine(held.Message);
    if (reasons.isEmpty()) reasons << FirstLine(message);
    std::fprintf(stderr, "%s: cannot open a display: %s\n",
                 qPrintable(QCoreApplication::applicationName()), qPrintable(reasons.join("; ")));
    std::fflush(nullptr);
    // Neither Qt's abort nor exit(), which would run destructors under a
    // half-built QApplication.
    std::_Exit(ExitNoDisplay);
  }

  static std::string Text(const char* text) { return text ? text : ""; }
  static QString FirstLine(const QString& message) { return message.section('\n', 0, 0).trimmed(); }

  static inline std::mutex FMutex;
  static inline std::vector<THeld> FHeld;
  static inline QtMessageHandler FPrevious = nullptr;
};

class TCommandLine {
 public:
  TCommandLine() {
    FParser.setApplicationDescription(
        "Reads a three-phase electricity meter over TCP and shows its voltages, currents,\n"
        "power factors and energy registers. Type the meter's address and port and press\n"
        "the read button or Enter; an empty panel's tooltip tells why it has no value.\n"
        "The last address and port are kept in TezoraK2Demo.ini beside the program, or\n"
        "in the user's configuration folder (~/.config/TezoraK2Demo/ on Linux,\n"
        "%LOCALAPPDATA%\\TezoraK2Demo\\ on Windows) when the program's folder takes no\n"
        "new files, as that of an installed copy.");
    FParser.addOption(FHelp);
    FVersion = FParser.addVersionOption();
  }

  // False when the arguments hold an unknown option.
  bool Parse(const QStringList& arguments) {
    FParsed = FParser.parse(arguments);
    return FParsed;
  }

  // After Parse: the exit status when the arguments end the program before it
  // starts (help, version, a mistake), or nothing when it should run.
  std::optional<int> Answer() {
    if (!FParsed) return Mistake(FParser.errorText());
    if (FParser.isSet(FHelp)) {
      // Without an application object Qt writes a placeholder for the name.
      QString text = FParser.helpText();
      text.replace("<executable_name>", QCoreApplication::applicationName());
      std::fputs(qPrintable(text + ExitStatusHelp), stdout);
      return 0;
    }
    if (FParser.isSet(FVersion)) {
      std::printf("%s %s\n", qPrintable(QCoreApplication::applicationName()),
                  qPrintable(QCoreApplication::applicationVersion()));
      return 0;
    }
    if (!FParser.positionalArguments().isEmpty()) {
      return Mistake("Unexpected argument '" + FParser.positionalArguments().constFirst() + "'.");
    }
    return std::nullopt;
  }

 private:
  static int Mistake(const QString& text) {
    std::fprintf(stderr, "%s: %s (see --help)\n", qPrintable(QCoreApplication::applicationName()),
                 qPrintable(text));
    return ExitUsage;
  }

  QCommandLineParser FParser;
  const QCommandLineOption FHelp{{"h", "help"}, "Displays this help."};
  QCommandLineOption FVersion{"version"};
  bool FParsed = false;
};

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication::setApplicationName("TezoraK2Demo");
  QCoreApplication::setApplicationVersion(TEZORA_VERSION);

  // --help and --version answer before the application object exists, so
  // they need no display. Qt's own options (-platform, -style, ...) make the
  // first parse fail; they are checked again once QApplication has taken
  // them out of the arguments.
  TCommandLine commandLine;
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  const bool parsed = commandLine.Parse(arguments);
  if (parsed) {
    if (const auto status = commandLine.Answer()) return *status;
  }

  std::optional<TDisplayGuard> displayGuard(std::in_place);
  QApplication application(argc, argv);
  displayGuard.reset();
  if (!parsed) {
    commandLine.Parse(QCoreApplication::arguments());
    if (const auto status = commandLine.Answer()) return *status;
  }
  QApplication::setWindowIcon(tezora::ProgramIcon());

  auto mainWindow = std::make_unique<tezora::TfrmMain>();
  auto progressWindow = std::make_unique<tezora::TfrmProgress>();
  tezora::frmProgress = progressWindow.get();

  mainWindow->show();
  const int exitCode = QApplication::exec();

  // A main window that never closed (the session ended) writes its settings
  // here; an error then goes to stderr.
  mainWindow.reset();
  progressWindow.reset();
  tezora::frmProgress = nullptr;
  return exitCode;
}
