// Which endpoint kind a configuration gets, by Protocol and role: the only
// place that looks at them. One table gives each kind's endpoint, its
// description line and whether it needs the keep-alive.
#pragma once

#include <memory>
#include <string>

#include "relay/endpoint.h"
#include "relay/address_names.h"

namespace tarvex {

// The endpoint of the configured kind and role; opens nothing. A
// configuration that cannot work (a Protocol of no kind, a port key out of
// 1-65535 where the kind uses it) gets an endpoint that never opens and
// says why at its first opening. Main thread.
std::shared_ptr<TEndpoint> MakeEndpoint(TEndpointRole role, TEndpointContext context);

// Why a configuration cannot work ("IpPort=99999 is out of 1-65535"), or
// "". Any thread.
std::string RefuseConfiguration(TEndpointRole role, const TConfigData& config);

// The addresses of the configured kind that may be names (bound, listened
// on, joined, a client's peer), to be resolved in place; none for kinds
// without. Any thread.
TNamedAddresses NamedAddresses(TEndpointRole role, TConfigData& config);

// The one-line description of the configured endpoint shown at start-up
// ("" for an unknown Protocol). Any thread.
std::string DescribeEndpoint(TEndpointRole role, const TConfigData& config);

// Whether a receiver of this configuration needs the keep-alive timer: a
// UDP client, whose peer learns its address only from what it sends.
bool NeedsKeepAlive(const TConfigData& config);

}  // namespace tarvex
