/* Preloaded into the daemon by tests: a name server that never answers for
 * names ending in ".slow.test" (the look-up waits for ever, as behind a
 * silent name server whose time-out is very long); every other name goes to
 * the system's resolver. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <string.h>
#include <unistd.h>

typedef int (*TGetAddrInfo)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  static const char kSuffix[] = ".slow.test";
  const size_t k = sizeof kSuffix - 1;
  if (node != NULL) {
    const size_t n = strlen(node);
    if (n >= k && strcmp(node + n - k, kSuffix) == 0) {
      for (;;) pause();
    }
  }
  TGetAddrInfo next;
  void* sym = dlsym(RTLD_NEXT, "getaddrinfo");
  memcpy(&next, &sym, sizeof next);
  return next(node, service, hints, res);
}
