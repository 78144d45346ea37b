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

}  // namespace tarvex
