/* Test data processor driven by the blocks themselves: "exit:<n>" ends the
 * process with exit(n) right inside the call, "big:<n>" turns into n bytes
 * of 'x', "slow:<ms>" passes unchanged after ms milliseconds (a slow
 * processor), and any other block passes unchanged. */
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "../../relay/dataproc_plugin.h"

int32_t StartDataProcessorMsg(const char* data, const char* param, int32_t dataLen, int32_t paramLen,
                              char** out, int32_t* outLen) {
  (void)param;
  (void)paramLen;
  if (dataLen > 5 && memcmp(data, "exit:", 5) == 0) exit(atoi(data + 5));
  if (dataLen > 5 && memcmp(data, "slow:", 5) == 0) {
    const long ms = atol(data + 5);
    const struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
  }
  int32_t n = dataLen;
  int fill = 0;
  if (dataLen > 4 && memcmp(data, "big:", 4) == 0) {
    n = (int32_t)atoi(data + 4);
    fill = 1;
  }
  *out = malloc(n > 0 ? (size_t)n : 1);
  if (!*out) return 97;
  if (fill)
    memset(*out, 'x', (size_t)n);
  else
    memcpy(*out, data, (size_t)n);
  *outLen = n;
  return 0;
}
