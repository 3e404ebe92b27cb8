#pragma once

// The meters of one run: from the command line and from a targets file, one
// meter a line ("HOST:PORT [net=N] [name=TEXT]  # comment").

#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uReaderOptions.h"

namespace tezora {

// One line of a targets file: the meter it names, or nothing for a blank or
// comment line. Raises EUsage saying what is wrong with it. A name may be
// quoted (name="Kitchen meter") and then holds blanks and '#'.
[[nodiscard]] std::optional<TMeterTarget> ParseTargetLine(std::string_view line);

// The meters of a run, each once: a second meter at the same address, port
// and network number, or a second one of the same name= is refused. Addresses
// are compared as written (letters in any case), not as resolved.
class TTargetList {
 public:
  // Raises EUsage when the meter or its name is already in the list; `origin`
  // says where it was given ("line 7", "the command line") for that message.
  void Add(TMeterTarget target, const std::string& origin);
  // Every line of a targets file; raises EUsage as "SOURCE:LINE: why".
  void AddFile(std::istream& in, std::string_view source);

  [[nodiscard]] const std::vector<TMeterTarget>& Targets() const noexcept { return FTargets; }

 private:
  std::vector<TMeterTarget> FTargets;
  std::map<std::string, std::string> FMeters;  // meter key -> where it was given
  std::map<std::string, std::string> FNames;
};

// "10.0.0.5:4001", "[::1]:4001 net=3": the meter as the messages name it.
[[nodiscard]] std::string TargetText(const TMeterTarget& target);

}  // namespace tezora
