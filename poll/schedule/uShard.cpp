#include "poll/schedule/uShard.h"

#include <algorithm>
#include <optional>
#include <string>

#include "reading/uPacketText.h"
#include "reading/uTargets.h"

namespace tezora {

using std::chrono::milliseconds;

namespace {

// MeterHash through MurmurHash3's 64-bit finaliser. FNV-1a alone lets the last
// bytes of a name (where "meter-17" and "meter-18" differ) reach only some of
// the bits, which skews both a modulo and a scaling.
std::uint64_t MixedHash(std::string_view name) noexcept {
  std::uint64_t hash = MeterHash(name);
  hash ^= hash >> 33;
  hash *= 0xFF51AFD7ED558CCDULL;
  hash ^= hash >> 33;
  hash *= 0xC4CEB9FE1A85EC53ULL;
  hash ^= hash >> 33;
  return hash;
}

}  // namespace

std::uint64_t MeterHash(std::string_view name) noexcept {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

bool InShard(std::string_view name, std::uint32_t index, std::uint32_t count) noexcept {
  return count != 0 && MixedHash(name) % count == index;
}

TShard ParseShard(std::string_view text) {
  const std::size_t slash = text.find('/');
  const auto count = slash == std::string_view::npos
                         ? std::nullopt
                         : ParseWhole(text.substr(slash + 1), 1, MaxShards);
  const auto index = count ? ParseWhole(text.substr(0, slash), 0, *count - 1) : std::nullopt;
  if (!index) {
    throw ETzUsage("--shard takes I/N, shard I of N counted from 0 (0/2 and 1/2), N from 1 to " +
                   std::to_string(MaxShards) + ", not \"" + EscapePacketText(text, true) + "\"");
  }
  return {static_cast<std::uint32_t>(*index), static_cast<std::uint32_t>(*count), true};
}

milliseconds StartOffset(std::string_view name, milliseconds interval) noexcept {
  if (interval.count() <= 0) return milliseconds(0);
  constexpr std::uint64_t Span = std::uint64_t{1} << 32;
  const std::uint64_t span = std::min(static_cast<std::uint64_t>(interval.count()), Span);
  // The high half of the hash, which the shard's modulo hardly touches, so
  // that the offsets of one shard spread over the whole interval too.
  return milliseconds(static_cast<std::int64_t>(((MixedHash(name) >> 32) * span) >> 32));
}

TPollConfig SelectShard(TPollConfig config, TShard shard) {
  std::erase_if(config.Meters, [&](const TPollMeter& meter) {
    return !InShard(meter.Name, shard.Index, shard.Count);
  });
  if (shard.Given && config.Mqtt && !config.Mqtt->Instance) {
    config.Mqtt->Instance =
        "shard-" + std::to_string(shard.Index) + "-of-" + std::to_string(shard.Count);
  }
  return config;
}

}  // namespace tezora
