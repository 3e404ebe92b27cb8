#include "reader/uTerminalProgress.h"

#include "reading/uPacketText.h"

namespace tezora {

void TTerminalProgress::ShowProgress(std::string_view message, int max) {
  const bool changed = !message.empty();
  if (changed) FMessage = message;
  FPosition = 0;
  FMax = max;
  DrawProgress(changed);
}

void TTerminalProgress::StepProgress(int position, std::string_view message) {
  const bool changed = !message.empty();
  FPosition = position;
  if (changed) FMessage = message;
  DrawProgress(changed);
}

void TTerminalProgress::HideProgress() {
  if (FStyle == TProgressStyle::InPlace) FLine.Clear();
}

void TTerminalProgress::DrawProgress(bool messageChanged) {
  const std::string line =
      "[" + std::to_string(FPosition) + "/" + std::to_string(FMax) + "] " + FMessage;
  if (FStyle == TProgressStyle::Lines) {
    if (messageChanged) FProgress << line << '\n' << std::flush;
  } else if (FStyle == TProgressStyle::InPlace) {
    FLine.Draw(line);
  }
}

void TStatusLine::Draw(std::string_view line) {
  const std::size_t width = DisplayWidth(line);
  FOut << '\r' << line;
  if (width < FDrawnWidth) FOut << std::string(FDrawnWidth - width, ' ');
  FOut << std::flush;
  FDrawnWidth = std::max(width, FDrawnWidth);
}

void TStatusLine::Clear() {
  if (FDrawnWidth == 0) return;
  FOut << '\r' << std::string(FDrawnWidth, ' ') << '\r' << std::flush;
  FDrawnWidth = 0;
}

}  // namespace tezora
