#include "poll/config/uProbeConfig.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "reading/uPacketText.h"
#include "reading/uTargets.h"

namespace tezora {

namespace {

namespace ip = boost::asio::ip;

constexpr unsigned MappedPrefix = 96;  // ::ffff:0:0/96

ip::address Unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

std::array<unsigned char, 16> V6Bytes(const ip::address& address) {
  return address.is_v6() ? address.to_v6().to_bytes()
                         : ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes();
}

// `bytes` with every bit past the first `bits` cleared.
template <std::size_t N>
std::array<unsigned char, N> Masked(std::array<unsigned char, N> bytes, unsigned bits) {
  for (unsigned i = 0; i < N; ++i) {
    const unsigned kept = bits >= 8 * (i + 1) ? 8 : bits > 8 * i ? bits - 8 * i : 0;
    bytes[i] &= static_cast<unsigned char>(0xFF00U >> kept);
  }
  return bytes;
}

bool IsHostNameCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

std::string Quoted(std::string_view text) {
  return "\"" + EscapePacketText(text, true) + "\"";
}

}  // namespace

bool TAddressRange::Contains(const ip::address& address) const {
  const ip::address target = Unmapped(address);
  if (Base.is_v4()) {
    return target.is_v4() && Masked(target.to_v4().to_bytes(), Prefix) == Base.to_v4().to_bytes();
  }
  return Masked(V6Bytes(target), Prefix) == Base.to_v6().to_bytes();
}

std::optional<TAddressRange> ParseAddressRange(std::string_view text) {
  const std::size_t slash = text.find('/');
  boost::system::error_code error;
  ip::address base = ip::make_address(std::string(text.substr(0, slash)), error);
  if (error || (base.is_v6() && base.to_v6().scope_id() != 0)) return std::nullopt;
  const unsigned bits = base.is_v4() ? 32 : 128;
  unsigned prefix = bits;
  if (slash != std::string_view::npos) {
    const auto number = ParseWhole(text.substr(slash + 1), 0, bits);
    if (!number) return std::nullopt;
    prefix = static_cast<unsigned>(*number);
  }
  if (base.is_v6() && base.to_v6().is_v4_mapped() && prefix >= MappedPrefix) {
    base = Unmapped(base);
    prefix -= MappedPrefix;
  }
  if (base.is_v4())
    return TAddressRange{ip::address_v4(Masked(base.to_v4().to_bytes(), prefix)), prefix};
  return TAddressRange{ip::address_v6(Masked(base.to_v6().to_bytes(), prefix)), prefix};
}

void AddProbeAllowEntry(TProbeAllow& allow, std::string_view entry) {
  if (entry == "configured") {
    allow.Configured = true;
    return;
  }
  const bool numeric = !entry.empty() && std::ranges::all_of(entry, [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '.';
  });
  if (entry.find_first_of("/:") != std::string_view::npos || numeric) {
    const auto range = ParseAddressRange(entry);
    if (!range)
      throw ETzUsage(Quoted(entry) +
                     " is not an address range (192.168.0.0/16, ::1/128, 10.0.0.5)");
    allow.Ranges.push_back(*range);
    return;
  }
  if (entry.empty() || !std::ranges::all_of(entry, IsHostNameCharacter))
    throw ETzUsage(Quoted(entry) + " is neither configured, an address range nor a host name");
  std::string host(entry);
  std::ranges::transform(host, host.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  allow.Hosts.push_back(std::move(host));
}

std::optional<ip::address> HostAddress(std::string_view host) {
  boost::system::error_code error;
  const ip::address address = ip::make_address(std::string(host), error);
  if (error) return std::nullopt;
  return Unmapped(address);
}

}  // namespace tezora
