// Start-up of the desktop program: the main window, the hidden progress
// window and the event loop.

#include <QApplication>
#include <QCommandLineParser>
#include <cstdio>
#include <memory>
#include <optional>

#include "fMain.h"
#include "fProgress.h"

#ifndef TEZORA_VERSION
#define TEZORA_VERSION "unknown"
#endif

namespace {

constexpr int ExitUsage = 64;  // bad command line

class TCommandLine {
 public:
  TCommandLine() {
    FParser.setApplicationDescription(
        "Reads a three-phase electricity meter over TCP and shows its voltages, currents,\n"
        "power factors and energy registers. Type the meter's address and port and press\n"
        "the read button. The last address and port are kept in TezoraK2Demo.ini beside\n"
        "the program, or in the user's configuration folder (~/.config/TezoraK2Demo/ on\n"
        "Linux) when the program's folder takes no new files.");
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
      std::fputs(qPrintable(text), stdout);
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

  QApplication application(argc, argv);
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
