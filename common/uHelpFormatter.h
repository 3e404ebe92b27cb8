#pragma once

// The help of the project's command lines: each option with its value name
// only. CLI11 would also list the options it excludes and the checks of its
// value, which crowds the help.

#include <string>

#include <CLI/CLI.hpp>

namespace tezora {

class THelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* option) const override {
    const std::string type = option->get_type_name();
    if (option->get_positional() || type.empty()) return {};
    return " " + type.substr(0, type.find(':'));
  }
};

}  // namespace tezora
