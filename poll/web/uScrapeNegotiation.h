#pragma once

// What a scraper asks for in its Accept and Accept-Encoding headers, with
// their q-values (RFC 9110): the format of /metrics and /probe, and whether
// to gzip them.

#include <string_view>

#include "poll/outputs/metrics/uMetrics.h"

namespace tezora {

// OpenMetrics when the header gives application/openmetrics-text (version
// 1.0.0 or none) a higher q than text/plain (version 0.0.4 or none), each
// taken from its most specific range, wildcards included; the text format
// otherwise, also for an empty, unusable or unsatisfiable header.
[[nodiscard]] TMetricsFormat NegotiateFormat(std::string_view accept);

// Whether the header gives text/html a higher q than text/plain, as a
// browser's does and curl's */* does not: / then answers the status page.
[[nodiscard]] bool PrefersHtml(std::string_view accept);

// Whether gzip (or x-gzip, or *) has a q above 0, and not below that of an
// identity named in the header.
[[nodiscard]] bool AcceptsGzip(std::string_view acceptEncoding);

}  // namespace tezora
