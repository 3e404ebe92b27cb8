#include "uProbeAccess.h"

#include <algorithm>

#include "uAsciiCase.h"

namespace tezora {

namespace {

bool IsConfigured(const TPollConfig& config, const TMeterEndpoint& target) {
  return std::ranges::any_of(config.Meters, [&](const TPollMeter& meter) {
    return meter.Endpoint.Port == target.Port &&
           EqualsIgnoringAsciiCase(meter.Endpoint.Host, target.Host);
  });
}

}  // namespace

bool ProbeAllowed(const TPollConfig& config, const TMeterEndpoint& target) {
  const auto& allow = config.Probe.Allow;
  if (!allow) return true;
  if (allow->Configured && IsConfigured(config, target)) return true;
  if (const auto address = HostAddress(target.Host)) {
    return std::ranges::any_of(
        allow->Ranges, [&](const TAddressRange& range) { return range.Contains(*address); });
  }
  return std::ranges::any_of(allow->Hosts, [&](const std::string& host) {
    return EqualsIgnoringAsciiCase(host, target.Host);
  });
}

std::optional<std::string> OpenProbeWarning(const TPollConfig& config) {
  const auto listen = HostAddress(config.Http.Address);
  if ((listen && listen->is_loopback()) || !config.Http.Users.empty() || !config.Probe.Enabled ||
      config.Probe.Allow) {
    return std::nullopt;
  }
  return "/probe reads any host and port for anyone who reaches " +
         EndpointText(config.Http.Address, config.Http.Port) +
         ": allow only the meters of the configuration with probe.allow: [configured], ask for "
         "users with auth, or turn /probe off with probe.enabled: false";
}

}  // namespace tezora
