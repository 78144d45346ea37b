/* A stand-in of the IPC library with only some of its exports, for the
   binding's tests. */
#include <stdint.h>
#include <string.h>

void sIpcLibVersion(char* buf, int32_t len) {
  const char* v = "stub 1.2";
  if (len <= 0) return;
  strncpy(buf, v, (size_t)len - 1);
  buf[len - 1] = '\0';
}

int32_t sIpcCreateServer(void** handle) {
  static int server;
  *handle = &server;
  return 0;
}
