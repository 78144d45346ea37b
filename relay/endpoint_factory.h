// Which endpoint kind a configuration gets, by Protocol and role: the only
// place that looks at them. One table gives each kind's endpoint, its
// description line and whether it needs the keep-alive.
#pragma once

#include <memory>
#include <string>

#include "relay/endpoint.h"

namespace tarvex {

// The endpoint of the configured kind and role (null for an unknown
// Protocol); opens nothing. Main thread.
std::shared_ptr<TEndpoint> MakeEndpoint(TEndpointRole role, TEndpointContext context);

// The one-line description of the configured endpoint shown at start-up
// ("" for an unknown Protocol). Any thread.
std::string DescribeEndpoint(TEndpointRole role, const TConfigData& config);

// Whether a receiver of this configuration needs the keep-alive timer: a
// UDP client, whose peer learns its address only from what it sends.
bool NeedsKeepAlive(const TConfigData& config);

}  // namespace tarvex
