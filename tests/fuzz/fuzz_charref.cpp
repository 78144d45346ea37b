// Character references: text written with EncodeCharRefs reads back with
// DecodeCharRefs as the text without its control characters (which the
// writer drops); any text given to the reader decodes or raises the
// conversion error, and a text without "&" decodes as itself.
#include <string>
#include <string_view>

#include "common/string_util.h"
#include "fuzz_target.h"

using namespace tarvex;

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string encoded = EncodeCharRefs(text);
  for (const char c : encoded)
    FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '&' ||
                   c == '#' || c == ';',
               "the writer uses letters, digits, \"&\", \"#\" and \";\" only");
  FUZZ_CHECK(DecodeCharRefs(encoded) == RemoveControlChars(text), "decoding what was encoded gives the text back");

  try {
    const std::string decoded = DecodeCharRefs(text);
    FUZZ_CHECK(decoded.size() <= text.size(), "a reference never decodes longer than itself");
    if (text.find('&') == std::string_view::npos) FUZZ_CHECK(decoded == text, "a text without \"&\" stays");
  } catch (const EConvertError&) {
    FUZZ_CHECK(text.find('&') != std::string_view::npos, "only a reference can fail");
  }
  return 0;
}
