#include "forms/fProgress.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>

namespace tezora {

TfrmProgress* frmProgress = nullptr;

TfrmProgress::TfrmProgress(QWidget* parent)
    : QWidget(parent,
              Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint) {
  setObjectName("frmProgress");
  setWindowTitle(" TezoraK2 Demo");
  setAttribute(Qt::WA_QuitOnClose, false);
  QFont font("MS Sans Serif");
  font.setPixelSize(11);
  setFont(font);
  setFixedSize(297, 64);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame(QPoint(), size());
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }

  lblMessage = new QLabel(this);
  lblMessage->setObjectName("lblMessage");
  lblMessage->setGeometry(16, 8, 265, 17);
  lblMessage->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

  prbProgress = new QProgressBar(this);
  prbProgress->setObjectName("prbProgress");
  prbProgress->setGeometry(16, 32, 265, 17);
  prbProgress->setMinimum(0);
  prbProgress->setTextVisible(false);
}

namespace {

// QProgressBar ignores a value outside its range; the bar keeps to its ends.
void SetPosition(int position) {
  QProgressBar* bar = frmProgress->prbProgress;
  bar->setValue(qBound(bar->minimum(), position, bar->maximum()));
}

void SetMessage(const QString& message) {
  if (!message.isEmpty()) frmProgress->lblMessage->setText(message);
}

}  // namespace

void ShowProgress(const QString& message, int max) {
  if (frmProgress) {
    SetMessage(message);
    SetPosition(0);
    frmProgress->prbProgress->setMaximum(max);
    frmProgress->show();
  }
  QCoreApplication::processEvents();
}

void StepProgress(int position, const QString& message) {
  if (frmProgress) {
    SetPosition(position);
    SetMessage(message);
  }
  QCoreApplication::processEvents();
}

void HideProgress() {
  if (frmProgress) frmProgress->hide();
  QCoreApplication::processEvents();
}

}  // namespace tezora
