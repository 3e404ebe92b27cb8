#pragma once

// Which targets /probe may read under the configuration's probe section,
// decided from the target as written, before any lookup or connection.

#include <optional>
#include <span>
#include <string>

#include "poll/config/uHttpSection.h"
#include "poll/config/uProbeConfig.h"
#include "reading/uMeterTarget.h"

namespace tezora {

// Whether probe.allow lets /probe read `target`: no allow list lets any
// target through; `configured` those of a configured meter's host (in any
// case) and port, of the endpoints in `configured`; a range a target written
// as an address in it; a host name that name, in any case.
[[nodiscard]] bool ProbeAllowed(const TProbeConfig& probe,
                                std::span<const TMeterEndpoint> configured,
                                const TMeterEndpoint& target);

// The warning for an endpoint beyond this machine, open to all, whose /probe
// reads any target: it says how to lock /probe down. Nothing otherwise.
[[nodiscard]] std::optional<std::string> OpenProbeWarning(const THttpSection& http,
                                                          const TProbeConfig& probe);

}  // namespace tezora
