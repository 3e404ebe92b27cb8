#pragma once

#include <exception>
#include <string>
#include <string_view>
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

// The whole message of our own errors, what() of any other.
[[nodiscard]] inline std::string_view ErrorText(const std::exception& e) noexcept {
  const auto* own = dynamic_cast<const Exception*>(&e);
  return own ? std::string_view(own->Message()) : std::string_view(e.what());
}

}  // namespace tezora
