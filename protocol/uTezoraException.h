#pragma once

#include <exception>
#include <string>
#include <utility>

namespace tezora {

// Root of every error this system raises. The message is kept as a byte string
// so that texts quoted from the network survive whole, NUL bytes included;
// what() shows it up to the first NUL.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : FMessage(std::move(message)) {}

  [[nodiscard]] const char* what() const noexcept override { return FMessage.c_str(); }
  [[nodiscard]] const std::string& Message() const noexcept { return FMessage; }

 private:
  std::string FMessage;
};

}  // namespace tezora
