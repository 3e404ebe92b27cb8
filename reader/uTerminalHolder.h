#pragma once

// The reading cycle's holder for a terminal: fixed address, port and network number,
// fourteen captions and values kept for the output, and the progress shown on stderr.

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "uReadingCycle.h"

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

class TTerminalHolder : public TReadingHolder {
 public:
  TTerminalHolder(std::string address, std::string port, std::string decimalSeparator,
                  std::ostream& progress, TProgressStyle style = TProgressStyle::None,
                  std::uint8_t netAddress = BroadcastNetAddress);

  [[nodiscard]] std::string AddressText() const override { return FAddress; }
  [[nodiscard]] std::string PortText() const override { return FPort; }
  [[nodiscard]] std::uint8_t NetAddress() const override { return FNetAddress; }
  [[nodiscard]] std::string DecimalSeparator() const override { return FDecimalSeparator; }
  void SetValue(TPanel panel, const std::string& caption,
                std::optional<TMeterValue> value) override;

  void ShowProgress(std::string_view message, int max) override;
  void StepProgress(int position, std::string_view message) override;
  void HideProgress() override;

  [[nodiscard]] const std::array<std::string, PanelCount>& Captions() const noexcept {
    return FCaptions;
  }
  [[nodiscard]] const std::array<std::optional<TMeterValue>, PanelCount>& Values() const noexcept {
    return FValues;
  }

 private:
  void DrawProgress(bool messageChanged);

  std::string FAddress;
  std::string FPort;
  std::uint8_t FNetAddress;
  std::string FDecimalSeparator;
  std::array<std::string, PanelCount> FCaptions;
  std::array<std::optional<TMeterValue>, PanelCount> FValues;
  std::ostream& FProgress;
  TProgressStyle FStyle;
  TStatusLine FLine;
  std::string FMessage;
  int FPosition = 0;
  int FMax = 0;
};

}  // namespace tezora
