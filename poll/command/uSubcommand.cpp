#include "poll/command/uSubcommand.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "common/uExitStatus.h"
#include "common/uHelpFormatter.h"
#include "reading/uTargets.h"  // ETzUsage

namespace tezora {

namespace {

// A relative time looks like an option ("--since -1h"): joined to its
// option, it stays a value.
void JoinOptionLikeValues(std::vector<std::string>& words) {
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if ((words[i] == "--since" || words[i] == "--until") && words[i + 1].starts_with('-')) {
      words[i] += "=" + words[i + 1];
      words.erase(words.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
  }
}

// "--" ends the program's options: a subcommand's name after it is a stray
// word, which CLI11 would take for the subcommand.
void RefuseSubcommandAfterEnd(CLI::App& program, const std::vector<std::string>& words) {
  const auto end = std::ranges::find(words, "--");
  for (auto word = words.begin(); word != words.end(); ++word) {
    const bool named =
        !program.get_subcommands([&](const CLI::App* sub) { return sub->check_name(*word); })
             .empty();
    if (named && word < end) return;
    if (named) throw ETzUsage("The following argument was not expected: " + *word);
  }
}

// The program, or the program and the subcommand the words chose.
std::string ProgramName(CLI::App& program) {
  std::string name = program.get_name();
  for (const CLI::App* chosen :
       program.get_subcommands([](const CLI::App* sub) { return sub->parsed(); }))
    name += " " + chosen->get_name();
  return name;
}

}  // namespace

TSubcommand::TSubcommand(CLI::App& program, const std::string& name, std::string description,
                         std::string footer)
    : FApp(program.add_subcommand(name, std::move(description))) {
  // Its own help, not the program's usage lines.
  FApp->formatter(std::make_shared<THelpFormatter>());
  FApp->get_formatter()->column_width(24);
  FApp->footer(std::move(footer));
}

bool TSubcommand::Chosen() const {
  return FApp->parsed();
}

std::string TSubcommand::Program() const {
  return FApp->get_parent()->get_name() + " " + FApp->get_name();
}

std::optional<int> ParseCommandLine(CLI::App& program, std::vector<std::string> words,
                                    std::ostream& out, std::ostream& err,
                                    const std::function<void()>& check) {
  try {
    RefuseSubcommandAfterEnd(program, words);
    JoinOptionLikeValues(words);
    std::reverse(words.begin(), words.end());  // CLI11 takes them last first
    program.parse(words);
    check();
    return std::nullopt;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {
      program.exit(e, out, err);
      return ExitOk;
    }
    err << ProgramName(program) << ": " << e.what() << " (see --help)\n";
  } catch (const ETzUsage& e) {
    err << ProgramName(program) << ": " << e.Message() << " (see --help)\n";
  }
  return ExitUsage;
}

int FinishOutput(std::ostream& out, std::ostream& err, std::string_view program, int writeError) {
  if (out) {
    errno = 0;
    out.flush();
    if (out) return ExitOk;
    writeError = errno;
  }
  err << program << ": cannot write the output: "
      << (writeError != 0 ? std::generic_category().message(writeError)
                          : std::string("the stream failed"))
      << '\n';
  return ExitIoError;
}

}  // namespace tezora
