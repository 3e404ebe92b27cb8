// Opens the main window as the program does, types the meter's address and
// port, presses Read and saves the window as a PNG. Used by scripts/screenshot.
// Usage: forms_screenshot ADDRESS PORT OUTPUT.png

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTextStream>
#include <QToolButton>
#include <QtTest>
#include <memory>

#include "forms/fMain.h"
#include "forms/fProgress.h"

using namespace tezora;

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  const QStringList args = QApplication::arguments();
  QTextStream err(stderr);
  if (args.size() != 4) {
    err << "usage: forms_screenshot ADDRESS PORT OUTPUT.png\n";
    return 64;
  }
  QApplication::setWindowIcon(ProgramIcon());

  // The settings go to a folder of their own, not beside this helper.
  const QTemporaryDir settings;
  QStringList errors;
  auto main = std::make_unique<TfrmMain>(settings.filePath("TezoraK2Demo.ini"), TLinkTimeouts{},
                                         [&errors](const QString& m) { errors << m; });
  auto progress = std::make_unique<TfrmProgress>();
  frmProgress = progress.get();
  main->show();
  if (!QTest::qWaitForWindowExposed(main.get())) {
    err << "the main window was not shown\n";
    return 1;
  }

  QTest::keyClicks(main->edtIPAddr, args[1]);
  QTest::keyClicks(main->edtIPPort, args[2]);
  QTest::mouseClick(main->btnRead, Qt::LeftButton);
  QTest::qWait(100);

  if (!main->grab().save(args[3], "PNG")) {
    err << "cannot write " << args[3] << "\n";
    return 1;
  }
  for (const QString& error : errors) err << error << "\n";
  int empty = 0;
  for (int i = 0; i < PanelCount; ++i)
    if (main->Panel(static_cast<TPanel>(i))->text() == NoValue.data()) ++empty;
  if (empty > 0) err << empty << " of " << PanelCount << " panels without a value\n";

  frmProgress = nullptr;
  return errors.empty() && empty == 0 ? 0 : 1;
}
