#pragma once

// Which daemon reads a meter, and when in its interval: both from a hash of
// the meter's name alone, so that daemons given one configuration split its
// meters without talking, and the same meter starts at the same offset.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "poll/config/uPollConfig.h"

namespace tezora {

// Shard Index of Count.
struct TShard {
  std::uint32_t Index = 0;  // from 0
  std::uint32_t Count = 1;
  bool Given = false;  // by --shard, which names the daemon's MQTT instance
};

// FNV-1a, 64 bits, of the name's bytes. Shards and start offsets depend on it:
// it must never change.
[[nodiscard]] std::uint64_t MeterHash(std::string_view name) noexcept;

// Whether the meter belongs to shard `index` of `count`: MeterHash put through
// MurmurHash3's 64-bit finaliser (fmix64), modulo `count`, is `index`.
[[nodiscard]] bool InShard(std::string_view name, std::uint32_t index,
                           std::uint32_t count) noexcept;

inline constexpr std::uint32_t MaxShards = 1000;

// "I/N": shard I of N, 0 <= I < N <= MaxShards, Given; raises ETzUsage otherwise.
[[nodiscard]] TShard ParseShard(std::string_view text);

// Where in its interval a meter's readings start, so that a fleet does not
// start at once: the high 32 bits of fmix64(MeterHash) scaled to the
// interval, from 0 to interval - 1 ms. Intervals past 2^32 ms count as 2^32 ms.
[[nodiscard]] std::chrono::milliseconds StartOffset(std::string_view name,
                                                    std::chrono::milliseconds interval) noexcept;

// The configuration with only the meters of `shard`, in their order. A
// shard Given also has the MQTT instance "shard-I-of-N" when the
// configuration names none, so that each shard says online and offline for
// its own meters only.
[[nodiscard]] TPollConfig SelectShard(TPollConfig config, TShard shard);

}  // namespace tezora
