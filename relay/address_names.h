// The addresses of an endpoint that its configuration may give as names:
// the local ones it binds, listens on or joins, and a client's peer. A name
// becomes one IPv4 address through the process's name look-ups
// (net/name_lookups.h): never widened to "every interface", and never
// waited for.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarvex {

class TNameLookups;

// One configured address: the key it was read from and its text in the
// configuration, which resolving replaces by dotted text.
struct TNamedAddress {
  const char* Key;
  std::string* Text;
  int32_t* Number = nullptr;  // also set to the address, when given
};
using TNamedAddresses = std::vector<TNamedAddress>;

// Replaces each text whose name has an answer by its dotted IPv4 address.
// "" when all have one; otherwise why the first has not ("BindIp=name:
// reason"), the rest left as they were, and onAnswer is posted to the main
// thread once a look-up of that name ends (waiter: see TNameLookups::Ask).
// Main thread.
std::string ResolveNamed(TNameLookups& names, const TNamedAddresses& addresses, const void* waiter = nullptr,
                         std::function<void()> onAnswer = {});

}  // namespace tarvex
