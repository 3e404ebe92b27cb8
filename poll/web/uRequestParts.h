#pragma once

// The parts of a request that the routes read before they answer: who sends
// it (the cross-site check) and the parameters of its target's query.

#include <boost/url/url_view.hpp>

#include "poll/api/uApiParams.h"
#include "poll/web/http/uHttpServer.h"
#include "reading/uMeterTarget.h"

namespace tezora {

// The meter of a /probe's query: target=HOST:PORT, net=N if wanted, nothing
// else. Raises ETzUsage.
[[nodiscard]] TMeterTarget ProbeTarget(const boost::urls::url_view& url);

// Whether a browser sends `request` on behalf of another site's page: its
// Origin is not the host it is sent to, or Sec-Fetch-Site says another site.
// A client that is not a browser sends neither header.
[[nodiscard]] bool IsCrossSite(const THttpRequest& request);

// The query's parameters, percent-decoded, for the JSON API.
[[nodiscard]] TApiParams ApiParams(const boost::urls::url_view& url);

}  // namespace tezora
