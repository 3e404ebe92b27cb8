#pragma once

// The probe section of tezora-poll's configuration: whether /probe answers,
// which targets it may read and how many probes may run at once.
//
// A target is allowed by the word `configured` (the endpoint of a configured
// meter), by an address range that holds its address, or by its host name
// written the same. A host name is never looked up to check it against a
// range, so that an outsider's probe cannot make the daemon look names up:
// names are allowed by name or by `configured` only.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace tezora {

inline constexpr std::size_t MinProbeConcurrency = 1;
inline constexpr std::size_t DefaultProbeConcurrency = 16;
inline constexpr std::size_t MaxProbeConcurrency = 1024;

// An address range in CIDR form; an IPv4-mapped IPv6 range or address is
// taken as the IPv4 one.
struct TAddressRange {
  boost::asio::ip::address Base;  // its bits past Prefix are 0
  unsigned Prefix = 0;

  [[nodiscard]] bool Contains(const boost::asio::ip::address& address) const;
  friend bool operator==(const TAddressRange&, const TAddressRange&) = default;
};

// "192.168.0.0/16", "::1/128", or an address alone (/32, /128); nothing for
// any other text. Bits past the prefix are dropped.
[[nodiscard]] std::optional<TAddressRange> ParseAddressRange(std::string_view text);

// The targets /probe may read.
struct TProbeAllow {
  bool Configured = false;            // the configured meters' endpoints
  std::vector<TAddressRange> Ranges;  // targets given as an address
  std::vector<std::string> Hosts;     // host names, in lower case

  friend bool operator==(const TProbeAllow&, const TProbeAllow&) = default;
};

// One entry of probe.allow added to `allow`: "configured", a range or a host
// name. Raises ETzUsage for anything else.
void AddProbeAllowEntry(TProbeAllow& allow, std::string_view entry);

struct TProbeConfig {
  bool Enabled = true;
  std::optional<TProbeAllow> Allow;  // none: any target
  std::size_t Concurrency = DefaultProbeConcurrency;

  friend bool operator==(const TProbeConfig&, const TProbeConfig&) = default;
};

// The address a host is written as, IPv4-mapped IPv6 as IPv4; nothing for a
// host name.
[[nodiscard]] std::optional<boost::asio::ip::address> HostAddress(std::string_view host);

}  // namespace tezora
