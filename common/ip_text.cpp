/*
 * Converts IPv4 addresses between host-order 32-bit numbers and dotted text, parsing with
 * inet_pton and ntohl.
 */
#include "common/ip_text.h"

#include <arpa/inet.h>

namespace tarvex {

std::string IpToText(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
         std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF);
}

bool TextToIp(const std::string& text, uint32_t& ip) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  ip = ntohl(a.s_addr);
  return true;
}

}  // namespace tarvex
