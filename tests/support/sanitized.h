// Whether this build runs under a sanitizer. Such builds keep freed memory
// aside and add their own, so resident memory says nothing about leaks
// there, and everything runs several times slower: time bounds that a test
// must keep are stretched by kSanitizerSlowdown.
#pragma once

namespace tarvex::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr int kSanitizerSlowdown = kSanitized ? 5 : 1;

}  // namespace tarvex::test
