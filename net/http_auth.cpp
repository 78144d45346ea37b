/*
 * Decides Basic authentication from a request's header lines. Each line is split at its first
 * colon, and the name must be Authorization in any letter case. The value must be the scheme
 * Basic, a space and base64 whose canonical decoding equals "user:password". The decoded text is
 * compared by SHA-256 digest with CRYPTO_memcmp, and buffers that held credentials are cleansed
 * before return.
 */
#include "net/http_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>
#include <string_view>

namespace tarvex {
namespace {

// Sizes first, then byte by byte; the unsigned char cast keeps tolower defined for bytes above
// 127.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Strips only spaces and tabs; an all-blank view becomes empty.
std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Standard base64 with padding; false for anything else. Only the one
// canonical spelling of the credentials passes: the decoder alone would
// also take spare bits that are not zero and blanks around the text.
bool DecodeBase64(std::string_view in, std::string& out) {
  // Four characters per group, so a length of 0 or 6 fails before decoding.
  if (in.empty() || in.size() % 4 != 0) return false;
  out.resize(in.size() / 4 * 3);
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return false;
  // The decoder counts padding as output bytes: 8 characters ending "==" report 6 bytes, less 2
  // pad, leaving 4.
  size_t pad = 0;
  while (pad < 2 && in[in.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  // One byte more than the input, for the NUL that EVP_EncodeBlock writes.
  std::string again(in.size() + 1, '\0');
  const int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(again.data()),
                                reinterpret_cast<const unsigned char*>(out.data()), static_cast<int>(out.size()));
  const bool canonical = m >= 0 && std::string_view(again.data(), static_cast<size_t>(m)) == in;
  OPENSSL_cleanse(again.data(), again.size());
  return canonical;
}

// Digests of equal length make the comparison independent of where, and
// whether in length, the texts differ.
bool SameSecret(const std::string& a, const std::string& b) {
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  const bool same = CRYPTO_memcmp(da, db, sizeof da) == 0;
  OPENSSL_cleanse(da, sizeof da);
  OPENSSL_cleanse(db, sizeof db);
  return same;
}

}  // namespace

const char kHttpAuthChallenge[] = "WWW-Authenticate: Basic realm=\"Tarvex\"";

bool HttpBasicAuthPasses(const std::vector<std::string>& headerLines, const std::string& user,
                         const std::string& password) {
  std::string expected = user + ":" + password;
  bool passed = false;
  // The loop goes on after a match, so every Authorization line is decoded and its buffer
  // cleansed.
  for (const std::string& line : headerLines) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || !EqualsNoCase(Trim(std::string_view(line).substr(0, colon)), "Authorization"))
      continue;
    const std::string_view value = Trim(std::string_view(line).substr(colon + 1));
    // Scheme and credentials must be split by a space; a tab there fails the line.
    const size_t blank = value.find(' ');
    if (blank == std::string_view::npos || !EqualsNoCase(value.substr(0, blank), "Basic")) continue;
    std::string given;
    if (DecodeBase64(Trim(value.substr(blank + 1)), given) && SameSecret(given, expected)) passed = true;
    OPENSSL_cleanse(given.data(), given.size());
  }
  OPENSSL_cleanse(expected.data(), expected.size());
  return passed;
}

}  // namespace tarvex
