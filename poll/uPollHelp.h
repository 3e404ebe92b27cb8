#pragma once

// The long part of tezora-poll --help (and so of its man page): the
// configuration, polling, endpoints, metrics, signals and exit statuses, with
// every limit it quotes written from the constant that keeps it.

#include <string>

namespace tezora {

[[nodiscard]] std::string PollHelpFooter();

}  // namespace tezora
