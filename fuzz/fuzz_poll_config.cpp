// libFuzzer target: tezora-poll's configuration. The input is up to three
// files split at NUL bytes: the YAML file, a targets file in tezora-read's
// form (targets.txt) and one in Prometheus file_sd JSON (targets.json), which
// the YAML may name. It is taken or refused with ETzConfig, and a configuration
// taken holds only what the daemon can run.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include <unistd.h>

#include "poll/config/uPollConfig.h"
#include "poll/text/uBcryptHash.h"

namespace {

namespace fs = std::filesystem;

// A folder of this process's own for the files, removed at exit.
class TFolder {
 public:
  TFolder() {
    std::string name = (fs::temp_directory_path() / "fuzz_poll_config.XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) std::abort();
    FPath = name;
  }
  ~TFolder() {
    std::error_code ignored;
    fs::remove_all(FPath, ignored);
  }
  TFolder(const TFolder&) = delete;
  TFolder& operator=(const TFolder&) = delete;

  [[nodiscard]] const fs::path& Path() const { return FPath; }

 private:
  fs::path FPath;
};

void Write(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out.flush()) std::abort();
}

void Require(bool holds) {
  if (!holds) std::abort();
}

void Check(const tezora::TPollConfig& config) {
  Require(config.Polling.Interval >= tezora::MinPollInterval &&
          config.Polling.Interval <= tezora::MaxPollInterval);
  Require(config.Polling.Concurrency >= tezora::MinPollConcurrency &&
          config.Polling.Concurrency <= tezora::MaxPollConcurrency);
  Require(config.History.Retention.count() == 0 ||
          config.History.Retention >= tezora::MinRetention);
  std::set<std::string> names;
  for (const tezora::TPollMeter& meter : config.Meters) {
    Require(names.insert(meter.Name).second);
    Require(!meter.Endpoint.Host.empty());
    Require(!meter.Net || *meter.Net <= tezora::MaxNetAddress);
    Require(meter.Interval >= tezora::MinPollInterval && meter.Interval <= tezora::MaxPollInterval);
  }
  for (const auto& [user, hash] : config.Http.Users) {
    const auto cost = tezora::BcryptCost(hash);
    Require(!user.empty() && cost && *cost <= tezora::MaxBcryptCost);
  }
  Require(config.Http.Limits.MaxConnectionsPerClient <= config.Http.Limits.MaxConnections);
  if (config.Mqtt) Require(!config.Mqtt->Host.empty() && config.Mqtt->Port != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const TFolder folder;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (const char* name : {"poll.yaml", "targets.txt", "targets.json"}) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    Write(folder.Path() / name, rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  try {
    Check(tezora::ParsePollConfig(folder.Path() / "poll.yaml"));
  } catch (const tezora::ETzConfig&) {
  }
  return 0;
}
