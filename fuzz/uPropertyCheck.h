#pragma once

// What a fuzz target's checks raise when a property does not hold: no error
// of the project's family, so it escapes the parsers' handlers, and the
// fuzzer reports it as a crash and a replay test as a failure.

#include <stdexcept>
#include <string>

namespace tezora::fuzz {

class ETzPropertyBroken : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

inline void Require(bool holds, const std::string& what) {
  if (!holds) throw ETzPropertyBroken(what);
}

}  // namespace tezora::fuzz
