#include "poll/web/http/uBasicAuth.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

// ---- The only platform-specific call of the HTTP endpoint: bcrypt. ----
// libxcrypt's crypt_rn (glibc systems, package libcrypt-dev); another system
// needs another bcrypt here.
#include <crypt.h>
// -----------------------------------------------------------------------

#include "common/uAsciiCase.h"
#include "poll/text/uBcryptHash.h"
#include "poll/web/http/uHttpServer.h"

namespace tezora {

namespace asio = boost::asio;
using TClock = std::chrono::steady_clock;

namespace {

// Successful checks remembered at most; past it the cache starts again.
constexpr std::size_t MaxCachedCredentials = 1024;
// Addresses whose failures are remembered at most.
constexpr std::size_t MaxTrackedClients = 4096;
// bcrypt is all computation: two threads let a client's check run while
// another client's takes the other core, and more would only slow each check
// down on a machine of two cores while taking the meters' loop's time.
constexpr std::size_t CheckerThreads = 2;

// A well-formed hash that no password matches, as costly to check as the
// dearest of `users`, so that an unknown user takes as long as a known one.
std::string DummyHash(const std::map<std::string, std::string>& users) {
  int cost = 10;
  if (!users.empty()) {
    cost = 4;
    for (const auto& [user, hash] : users) cost = std::max(cost, BcryptCost(hash).value_or(4));
  }
  return UnmatchableBcryptHash(cost);
}

struct TCredentials {
  std::string User;
  std::string Password;
};

// "Basic base64(user:password)"; nothing when the header is anything else.
std::optional<TCredentials> BasicCredentials(std::string_view header) {
  constexpr std::string_view Scheme = "basic ";
  if (header.size() <= Scheme.size() ||
      !EqualsIgnoringAsciiCase(header.substr(0, Scheme.size()), Scheme))
    return std::nullopt;
  std::string_view encoded = header.substr(Scheme.size());
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
  if (encoded.empty() || encoded.size() % 4 != 0 ||
      encoded.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::nullopt;
  std::string decoded(encoded.size() / 4 * 3, '\0');
  const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                   reinterpret_cast<const unsigned char*>(encoded.data()),
                                   static_cast<int>(encoded.size()));
  if (size < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as decoded zero bytes.
  std::size_t padding = 0;
  while (padding < 3 && encoded[encoded.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) return std::nullopt;
  decoded.resize(static_cast<std::size_t>(size) - padding);
  const auto colon = decoded.find(':');
  // crypt reads C strings: a NUL would cut the password short.
  if (colon == std::string::npos || decoded.find('\0') != std::string::npos) return std::nullopt;
  return TCredentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

// SHA-256 of user, password and hash: the cache holds no password.
std::string CacheKey(const TCredentials& credentials, const std::string& hash) {
  std::string input = credentials.User;
  input += '\0';
  input += credentials.Password;
  input += '\0';
  input += hash;
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned size = 0;
  if (EVP_Digest(input.data(), input.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                 EVP_sha256(), nullptr) != 1)
    throw ETzHttp("SHA-256 is not available");
  digest.resize(size);
  return digest;
}

TTask<bool> AsyncCheckBcrypt(std::string password, std::string hash) {
  co_return CheckBcrypt(password, hash);
}

// The failed logins of each address, in a table of bounded size.
class TFailedLogins {
 public:
  // How long `client` is still refused; nothing when it is not.
  [[nodiscard]] std::optional<std::chrono::seconds> Blocked(const std::string& client,
                                                            TClock::time_point now) const {
    const auto found = FClients.find(client);
    if (found == FClients.end() || found->second.BlockedUntil <= now) return std::nullopt;
    return std::chrono::ceil<std::chrono::seconds>(found->second.BlockedUntil - now);
  }

  void Add(const std::string& client, TClock::time_point now) {
    auto found = FClients.find(client);
    if (found == FClients.end()) {
      MakeRoom(now);
      found = FClients.emplace(client, TFailures{0, now, {}}).first;
    }
    TFailures& failures = found->second;
    if (now - failures.WindowStart > LoginFailureWindow) failures = {0, now, failures.BlockedUntil};
    if (++failures.Count >= MaxLoginFailures) failures = {0, now, now + LoginBlockTime};
  }

 private:
  struct TFailures {
    int Count;
    TClock::time_point WindowStart;
    TClock::time_point BlockedUntil;
  };

  [[nodiscard]] static TClock::time_point LastUse(const TFailures& failures) {
    return std::max(failures.WindowStart + LoginFailureWindow, failures.BlockedUntil);
  }

  // Forgets the addresses that are neither counted nor refused any more and,
  // when all still are, the one whose count ends first.
  void MakeRoom(TClock::time_point now) {
    if (FClients.size() < MaxTrackedClients) return;
    std::erase_if(FClients, [&](const auto& entry) { return LastUse(entry.second) <= now; });
    if (FClients.size() < MaxTrackedClients) return;
    FClients.erase(std::ranges::min_element(
        FClients, {}, [](const auto& entry) { return LastUse(entry.second); }));
  }

  std::map<std::string, TFailures> FClients;
};

}  // namespace

bool CheckBcrypt(const std::string& password, const std::string& hash) {
  if (!IsBcryptHash(hash) || password.find('\0') != std::string::npos) return false;
  auto data = std::make_unique<crypt_data>();
  const char* result = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  return result != nullptr && std::strlen(result) == BcryptHashSize &&
         CRYPTO_memcmp(result, hash.data(), BcryptHashSize) == 0;
}

struct TBasicAuth::TImpl {
  explicit TImpl(std::size_t maxChecks) : MaxChecks(maxChecks) {}

  const std::size_t MaxChecks;
  std::mutex Mutex;  // of the users and the cache: SetUsers may come from another thread
  std::map<std::string, std::string> Users;
  std::string Dummy;
  std::set<std::string> Cache;

  // The rest belongs to the loop's thread.
  bool Stopped = false;
  TFailedLogins Failures;
  // The addresses with a check under way; their other requests wait for the
  // timer's cancel, which comes when the check ends.
  std::map<std::string, std::shared_ptr<asio::steady_timer>> Lines;
  std::unique_ptr<asio::thread_pool> Checkers = std::make_unique<asio::thread_pool>(CheckerThreads);

  struct TLookup {
    std::optional<TCredentials> Credentials;
    std::string Hash;
    std::string Key;
    bool Known = false;
    bool Remembered = false;
  };
  TLookup Lookup(std::string_view authorization);
  void Remember(std::string key);
};

TBasicAuth::TImpl::TLookup TBasicAuth::TImpl::Lookup(std::string_view authorization) {
  TLookup lookup;
  lookup.Credentials = BasicCredentials(authorization);
  if (!lookup.Credentials) return lookup;
  const std::lock_guard lock(Mutex);
  const auto user = Users.find(lookup.Credentials->User);
  lookup.Known = user != Users.end();
  lookup.Hash = lookup.Known ? user->second : Dummy;
  lookup.Key = CacheKey(*lookup.Credentials, lookup.Hash);
  lookup.Remembered = lookup.Known && Cache.contains(lookup.Key);
  return lookup;
}

void TBasicAuth::TImpl::Remember(std::string key) {
  const std::lock_guard lock(Mutex);
  if (Cache.size() >= MaxCachedCredentials) Cache.clear();
  Cache.insert(std::move(key));
}

TBasicAuth::TBasicAuth(std::size_t maxChecks) : F(std::make_shared<TImpl>(maxChecks)) {
  SetUsers({});
}

TBasicAuth::~TBasicAuth() {
  Stop();
}

void TBasicAuth::SetUsers(std::map<std::string, std::string> users) {
  std::string dummy = DummyHash(users);
  const std::lock_guard lock(F->Mutex);
  if (users == F->Users && !F->Dummy.empty()) return;
  F->Users = std::move(users);
  F->Dummy = std::move(dummy);
  F->Cache.clear();
}

TTask<TAuthResult> TBasicAuth::AsyncCheck(std::string_view authorization, std::string client) {
  // Holds the state while the loop may outlive this object.
  const std::shared_ptr<TImpl> self = F;
  {
    const std::lock_guard lock(self->Mutex);
    if (self->Users.empty()) co_return TAuthResult{TAuthVerdict::Allowed};
  }
  const std::string header(authorization);
  for (;;) {
    if (self->Stopped) co_return TAuthResult{};
    TImpl::TLookup lookup = self->Lookup(header);
    if (!lookup.Credentials) co_return TAuthResult{};
    // A refused address gets no check, not even of remembered credentials:
    // a cache hit would tell a guess right.
    if (const auto wait = self->Failures.Blocked(client, TClock::now()))
      co_return TAuthResult{TAuthVerdict::Throttled, *wait};
    if (lookup.Remembered) co_return TAuthResult{TAuthVerdict::Allowed};
    if (const auto line = self->Lines.find(client); line != self->Lines.end()) {
      // The address's check under way may remember these same credentials.
      const auto timer = line->second;
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (self->Lines.size() >= self->MaxChecks)
      co_return TAuthResult{TAuthVerdict::Busy, std::chrono::seconds(1)};
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      TClock::time_point::max());
    self->Lines.emplace(client, timer);
    struct TLineEnd {
      TImpl& Auth;
      const std::string& Client;
      ~TLineEnd() {
        if (const auto line = Auth.Lines.find(Client); line != Auth.Lines.end()) {
          line->second->cancel();
          Auth.Lines.erase(line);
        }
      }
    };
    bool match = false;
    {
      const TLineEnd end{*self, client};
      match = co_await asio::co_spawn(*self->Checkers,
                                      AsyncCheckBcrypt(lookup.Credentials->Password, lookup.Hash),
                                      asio::use_awaitable);
    }
    if (self->Stopped) co_return TAuthResult{};
    if (!match || !lookup.Known) {
      self->Failures.Add(client, TClock::now());
      co_return TAuthResult{};
    }
    self->Remember(std::move(lookup.Key));
    co_return TAuthResult{TAuthVerdict::Allowed};
  }
}

void TBasicAuth::Stop() {
  F->Stopped = true;
  for (const auto& [client, timer] : F->Lines) timer->cancel();
  F->Checkers.reset();
}

}  // namespace tezora
