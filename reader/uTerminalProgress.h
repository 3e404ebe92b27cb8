#pragma once

// A reading's progress on a terminal (stderr), and the status line it draws.

#include <ostream>
#include <string>
#include <string_view>

#include "reading/uMeterReader.h"

namespace tezora {

// One line of a terminal redrawn in place and wiped at the end, for progress.
class TStatusLine {
 public:
  explicit TStatusLine(std::ostream& out) : FOut(out) {}
  void Draw(std::string_view line);
  void Clear();

 private:
  std::ostream& FOut;
  std::size_t FDrawnWidth = 0;
};

// Where the progress of a cycle goes: nowhere, one line redrawn in place (an
// interactive terminal), or one line per step (when a trace is written to the
// same terminal, so the two do not overwrite each other).
enum class TProgressStyle { None, InPlace, Lines };

class TTerminalProgress : public TReadingWatcher {
 public:
  TTerminalProgress(std::ostream& progress, TProgressStyle style)
      : FProgress(progress), FStyle(style), FLine(progress) {}

  void ShowProgress(std::string_view message, int max) override;
  void StepProgress(int position, std::string_view message) override;
  void HideProgress() override;

 private:
  void DrawProgress(bool messageChanged);

  std::ostream& FProgress;
  TProgressStyle FStyle;
  TStatusLine FLine;
  std::string FMessage;
  int FPosition = 0;
  int FMax = 0;
};

}  // namespace tezora
