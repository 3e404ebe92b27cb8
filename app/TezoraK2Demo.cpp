// Start-up of the desktop program: the main window, the hidden progress
// window and the event loop.

#include <QApplication>
#include <memory>

#include "fMain.h"
#include "fProgress.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QApplication::setWindowIcon(tezora::ProgramIcon());

  auto mainWindow = std::make_unique<tezora::TfrmMain>();
  tezora::frmMain = mainWindow.get();
  auto progressWindow = std::make_unique<tezora::TfrmProgress>();
  tezora::frmProgress = progressWindow.get();

  mainWindow->show();
  const int exitCode = QApplication::exec();

  // The main window goes first: its destruction may still report an error.
  mainWindow.reset();
  tezora::frmMain = nullptr;
  progressWindow.reset();
  tezora::frmProgress = nullptr;
  return exitCode;
}
