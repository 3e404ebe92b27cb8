#include "poll/web/uProbeAccess.h"

#include <algorithm>

#include "common/uAsciiCase.h"

namespace tezora {

namespace {

bool IsConfigured(std::span<const TMeterEndpoint> configured, const TMeterEndpoint& target) {
  return std::ranges::any_of(configured, [&](const TMeterEndpoint& endpoint) {
    return endpoint.Port == target.Port && EqualsIgnoringAsciiCase(endpoint.Host, target.Host);
  });
}

}  // namespace

bool ProbeAllowed(const TProbeConfig& probe, std::span<const TMeterEndpoint> configured,
                  const TMeterEndpoint& target) {
  const auto& allow = probe.Allow;
  if (!allow) return true;
  if (allow->Configured && IsConfigured(configured, target)) return true;
  if (const auto address = HostAddress(target.Host)) {
    return std::ranges::any_of(
        allow->Ranges, [&](const TAddressRange& range) { return range.Contains(*address); });
  }
  return std::ranges::any_of(allow->Hosts, [&](const std::string& host) {
    return EqualsIgnoringAsciiCase(host, target.Host);
  });
}

std::optional<std::string> OpenProbeWarning(const THttpSection& http, const TProbeConfig& probe) {
  const auto listen = HostAddress(http.Address);
  if ((listen && listen->is_loopback()) || !http.Users.empty() || !probe.Enabled || probe.Allow) {
    return std::nullopt;
  }
  return "/probe reads any host and port for anyone who reaches " +
         EndpointText(http.Address, http.Port) +
         ": allow only the meters of the configuration with probe.allow: [configured], ask for "
         "users with auth, or turn /probe off with probe.enabled: false";
}

}  // namespace tezora
