#pragma once

// The always-on-top window that names the step of a reading cycle, and the
// three procedures that drive it.

#include <QWidget>

class QLabel;
class QProgressBar;

namespace tezora {

class TfrmProgress : public QWidget {
  Q_OBJECT

 public:
  explicit TfrmProgress(QWidget* parent = nullptr);

  QLabel* lblMessage;
  QProgressBar* prbProgress;
};

// The single instance, created hidden at start-up.
extern TfrmProgress* frmProgress;

// Each acts on frmProgress (when it exists) and then lets Qt handle the pending events, which
// keeps both windows painted and responsive during a cycle. An empty message
// keeps the text shown before.
void ShowProgress(const QString& message, int max);
void StepProgress(int position, const QString& message);
void HideProgress();

}  // namespace tezora
