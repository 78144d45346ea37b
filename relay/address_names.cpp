/*
 * Resolves the configured names in order through the process's look-ups, rewriting each text to
 * dotted IPv4 and setting its number when one is given; the first name without an answer stops the
 * walk and returns its error text.
 */
#include "relay/address_names.h"

#include "common/ip_text.h"
#include "net/name_lookups.h"

namespace tarvex {

std::string ResolveNamed(TNameLookups& names, const TNamedAddresses& addresses, const void* waiter,
                         std::function<void()> onAnswer) {
  for (const TNamedAddress& a : addresses) {
    const TIpv4Answer answer = names.Ask(*a.Text, waiter, onAnswer);
    if (!answer.Resolved) return std::string(a.Key) + "=" + *a.Text + ": " + answer.Error;
    *a.Text = IpToText(answer.Ip);
    if (a.Number) *a.Number = static_cast<int32_t>(answer.Ip);
  }
  return "";
}

}  // namespace tarvex
