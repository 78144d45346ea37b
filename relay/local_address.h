// The local addresses of an endpoint (the ones it binds, listens on or
// joins) and their resolution: a name is resolved to one IPv4 address, in
// bounded time, and never widened to "every interface".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarvex {

class TIpv4Lookup;

// One configured local address: the key it was read from and its text in
// the configuration, which resolving replaces by dotted text.
struct TLocalAddress {
  const char* Key;
  std::string* Text;
  int32_t* Number = nullptr;  // also set to the address, when given
};
using TLocalAddresses = std::vector<TLocalAddress>;

// How long one opening waits for a name server.
constexpr int kResolveWaitMs = 2000;

// The look-ups of one endpoint, one per key, so that a slow name server is
// asked once and its late answer is taken at the next opening. Owner thread.
class TLocalNames {
 public:
  TLocalNames();
  ~TLocalNames();

  // Replaces each text by its dotted IPv4 address, waiting up to waitMs for
  // each name whose look-up starts now. "" when all resolved; otherwise why
  // the first one did not ("BindIp=name: reason"), the rest left as they were.
  std::string Resolve(const TLocalAddresses& addresses, int waitMs);

 private:
  std::map<std::string, std::unique_ptr<TIpv4Lookup>> lookups_;
};

}  // namespace tarvex
