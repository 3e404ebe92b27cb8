#pragma once

// The subcommands of tezora-poll (`export`, `report`) on CLI11: each adds
// its options under the program's app, checks their values once parsed, and
// runs. The daemon's main parses them with its own options in one go.

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace tezora {

class TSubcommand {
 public:
  TSubcommand(CLI::App& program, const std::string& name, std::string description,
              std::string footer);
  virtual ~TSubcommand() = default;
  TSubcommand(const TSubcommand&) = delete;
  TSubcommand& operator=(const TSubcommand&) = delete;

  // Whether the command line named it.
  [[nodiscard]] bool Chosen() const;
  // Raises ETzUsage on option values it cannot take.
  virtual void Check() = 0;
  // The exit status, with the reason of a failure as one line on `err`.
  [[nodiscard]] virtual int Run(std::ostream& out, std::ostream& err) = 0;

 protected:
  [[nodiscard]] CLI::App& App() const { return *FApp; }
  // "tezora-poll export": how its errors begin.
  [[nodiscard]] std::string Program() const;

 private:
  CLI::App* FApp;
};

// Parses a command line (`words` without the program's name) into
// `program`, then calls `check`, which raises ETzUsage on what cannot be taken.
// Help goes to `out`; a usage error to `err` as one line, "tezora-poll
// export: why (see --help)", named after the subcommand chosen. Returns the
// exit status when the program is to end there, nothing when it is to run.
[[nodiscard]] std::optional<int> ParseCommandLine(CLI::App& program, std::vector<std::string> words,
                                                  std::ostream& out, std::ostream& err,
                                                  const std::function<void()>& check);

// The end of a subcommand's output: ExitOk when `out` took everything,
// else ExitIoError with "PROGRAM: cannot write the output: why" on `err`;
// `writeError` is the errno of a write that failed before, 0 if none.
[[nodiscard]] int FinishOutput(std::ostream& out, std::ostream& err, std::string_view program,
                               int writeError);

// One subcommand on its own, from the words of its name on ("export",
// "--history", ...): parsed, checked and run; for the tests and fuzzers.
template <class TCommand, class... TArgs>
[[nodiscard]] int RunSubcommand(int argc, const char* const argv[], std::ostream& out,
                                std::ostream& err, TArgs&&... args) {
  CLI::App program{"", "tezora-poll"};
  TCommand command(program, std::forward<TArgs>(args)...);
  std::vector<std::string> words(argv, argv + argc);
  const auto status = ParseCommandLine(program, std::move(words), out, err, [&] {
    if (command.Chosen()) command.Check();
  });
  return status ? *status : command.Run(out, err);
}

}  // namespace tezora
