#pragma once

// Basic auth with bcrypt hashes, built to hold under a flood of wrong
// passwords. bcrypt takes tens of milliseconds by design, so:
// - a good login is remembered, and a remembered one costs no check;
// - checks run on their own threads, away from the meters' loop;
// - each client address has at most one check queued or running, its other
//   requests wait in its own line, so that one client's flood delays the
//   others by one check at most;
// - at most a fixed number of addresses have a check under way; a check
//   beyond it is refused at once rather than queued;
// - an address with a few failures in a short time is refused without a
//   check for a while.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "link/uEventLoop.h"
#include "poll/web/http/uHttpOptions.h"

namespace tezora {

// After this many failed logins from one address within LoginFailureWindow,
// the address is refused for LoginBlockTime.
inline constexpr int MaxLoginFailures = 5;
inline constexpr std::chrono::seconds LoginFailureWindow{60};
inline constexpr std::chrono::seconds LoginBlockTime{60};

enum class TAuthVerdict {
  Allowed,
  Refused,    // no credentials or wrong ones: 401
  Throttled,  // too many failures from the address: 429 after RetryAfter
  Busy,       // too many checks under way: 503
};

struct TAuthResult {
  TAuthVerdict Verdict = TAuthVerdict::Refused;
  std::chrono::seconds RetryAfter{0};
};

class TBasicAuth {
 public:
  // At most `maxChecks` client addresses have a check queued or running.
  explicit TBasicAuth(std::size_t maxChecks);
  // Stops, as Stop does.
  ~TBasicAuth();
  TBasicAuth(const TBasicAuth&) = delete;
  TBasicAuth& operator=(const TBasicAuth&) = delete;

  // Replaces the users (user -> bcrypt hash; none: no auth). The same users
  // keep their remembered logins. May be called from any thread.
  void SetUsers(std::map<std::string, std::string> users);

  // The verdict on an Authorization header from `client`, an address. Runs
  // on the loop's thread, as every call below.
  [[nodiscard]] TTask<TAuthResult> AsyncCheck(std::string_view authorization, std::string client);

  // Refuses every request from now on, those waiting in a line included,
  // and joins the checking threads: a check under way ends first, one not
  // started is dropped with the request waiting for it.
  void Stop();

 private:
  struct TImpl;
  std::shared_ptr<TImpl> F;
};

// Whether `password` matches `hash`, a bcrypt hash of the form IsBcryptHash takes.
[[nodiscard]] bool CheckBcrypt(const std::string& password, const std::string& hash);

}  // namespace tezora
