/*
 * Resolves each configured local address in turn through one lookup per key, kept across calls,
 * rewriting the text to dotted IPv4 and stopping at the first failure.
 */
#include "relay/local_address.h"

#include "common/ip_text.h"
#include "net/ipv4_lookup.h"

namespace tarvex {

TLocalNames::TLocalNames() = default;
TLocalNames::~TLocalNames() = default;

std::string TLocalNames::Resolve(const TLocalAddresses& addresses, int waitMs) {
  for (const TLocalAddress& a : addresses) {
    // The lookup outlives this call, so an answer arriving after waitMs is taken by a later
    // Resolve.
    auto& lookup = lookups_[a.Key];
    if (!lookup) lookup = std::make_unique<TIpv4Lookup>();
    const TIpv4Answer answer = lookup->Resolve(*a.Text, waitMs);
    if (answer.State != TIpv4Answer::TState::Resolved)
      return std::string(a.Key) + "=" + *a.Text + ": " + answer.Error;
    *a.Text = IpToText(answer.Ip);
    if (a.Number) *a.Number = static_cast<int32_t>(answer.Ip);
  }
  return "";
}

}  // namespace tarvex
