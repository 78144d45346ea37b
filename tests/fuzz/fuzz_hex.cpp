// Hex text: bytes written as hex read back as the same bytes, in either
// case and through every reader; any text given to a reader either decodes
// or raises the conversion error, nothing else.
#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <string_view>

#include "common/string_util.h"
#include "fuzz_target.h"

using namespace tarvex;

namespace {

// Accepts only the digits and capitals A to F, so the check that uses it also proves that the
// writer never uses lower case.
bool IsUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Passes each char through unsigned char so that bytes above 127 reach std::tolower as valid
// non-negative values.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Encoding first: every reader must give the block back.
void RoundTrip(std::string_view block) {
  // The pointer-and-count writer is compared with the string_view writer on the same bytes.
  const std::string hex = BytesToHex(block.data(), static_cast<int32_t>(block.size()));
  FUZZ_CHECK(hex == BytesToHex(block), "both writers agree");
  FUZZ_CHECK(hex.size() == 2 * block.size(), "two digits per byte");
  FUZZ_CHECK(std::all_of(hex.begin(), hex.end(), IsUpperHexDigit), "only upper-case digits");

  // The sentinel shows whether a reader wrote to its output at all.
  std::string back = "untouched";
  if (block.empty()) {
    FUZZ_CHECK(!HexToBytes(hex, back) && back == "untouched", "empty text reads nothing");
    return;
  }
  FUZZ_CHECK(HexToBytes(hex, back) && back == block, "HexToBytes gives the block back");
  back.clear();
  FUZZ_CHECK(HexToBytes(Lower(hex), back) && back == block, "lower case reads the same");

  // The count starts at -1, so a reader that never sets it fails the size check below.
  std::unique_ptr<char[]> buffer;
  int32_t count = -1;
  FUZZ_CHECK(HexToNewBuffer(hex, buffer, count), "HexToNewBuffer reads the text");
  FUZZ_CHECK(count == static_cast<int32_t>(block.size()) &&
                 std::string_view(buffer.get(), static_cast<size_t>(count)) == block,
             "HexToNewBuffer gives the block back");

  // The result stops at the first NUL byte: a block "a\0b" gives "a".
  const std::string raw = HexToRawStr(hex);
  FUZZ_CHECK(raw == block.substr(0, block.find('\0')), "HexToRawStr gives the block up to its first NUL");

  const std::string shown = HexToPrintable(hex, '.');
  FUZZ_CHECK(shown.size() == block.size(), "HexToPrintable gives one character per byte");
  for (size_t i = 0; i < block.size(); ++i) {
    const auto b = static_cast<unsigned char>(block[i]);
    FUZZ_CHECK(shown[i] == ((b < 32 || b > 126) ? '.' : block[i]), "HexToPrintable keeps printable bytes");
  }
}

// Decoding any text: a result or EConvertError; a result has the promised size.
void AnyText(std::string_view text) {
  std::string bytes = "untouched";
  try {
    const bool ok = HexToBytes(text, bytes);
    // No text other than the empty one may return false; it either reads or throws.
    FUZZ_CHECK(ok == !text.empty(), "HexToBytes is false exactly for the empty text");
    // An odd digit at the end is left unread: "ABC" gives one byte.
    FUZZ_CHECK(!ok || bytes.size() == text.size() / 2, "HexToBytes reads size/2 bytes");
    // The text read back is the prefix covering the bytes read, in capitals: "abc" reads one byte
    // and writes back "AB".
    if (ok) FUZZ_CHECK(BytesToHex(bytes) == [&] {
      std::string upper(text.substr(0, bytes.size() * 2));
      std::transform(upper.begin(), upper.end(), upper.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      return upper;
    }(), "what HexToBytes read writes back as the text read");
  } catch (const EConvertError&) {
    FUZZ_CHECK(bytes == "untouched", "a failed HexToBytes leaves the bytes alone");
  }
  std::unique_ptr<char[]> buffer;
  int32_t count = 0;
  // Only its outcome is checked: it returns or throws EConvertError, and any other exception ends
  // the run.
  try {
    HexToNewBuffer(text, buffer, count);
  } catch (const EConvertError&) {
  }
  // Spaces and non-hex characters are removed first: "4 1zz42" leaves "4142", so two characters
  // are expected.
  const std::string digits = StripNonHex(RemoveSpaces(text));
  FUZZ_CHECK(HexToPrintable(text, '.').size() == digits.size() / 2, "HexToPrintable reads the hex digits only");
  FUZZ_CHECK(HexToRawStr(text).size() <= digits.size() / 2, "HexToRawStr is never longer than the bytes");
  try {
    HexToOidText(text);
  } catch (const EConvertError&) {
  }
  try {
    HexToWideText(text);
  } catch (const EConvertError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

// Each input serves twice: as raw bytes to encode and as text to decode.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  RoundTrip(input);
  AnyText(input);
  return 0;
}
