// IPv4 addresses as 32-bit numbers (first octet most significant) and as
// dotted text.
#pragma once

#include <cstdint>
#include <string>

namespace tarvex {

// 2130706433 -> "127.0.0.1".
std::string IpToText(uint32_t ip);
// "127.0.0.1" -> 2130706433; false when text is not a dotted IPv4 address.
bool TextToIp(const std::string& text, uint32_t& ip);

// A configured local address (one to bind or listen on, or a group to
// join) must be written as a dotted IPv4 address: anything else, a name or
// an empty text, would end up on all interfaces or wherever a resolver
// points. "" when value is one; otherwise the status text that refuses
// the endpoint, naming key and value.
std::string RefuseLocalAddress(const std::string& key, const std::string& value);

}  // namespace tarvex
