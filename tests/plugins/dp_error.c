/* Test data processor: fails with the code given as parameter (5 when none),
 * and still delivers a buffer of 4 bytes that the host must release. */
#include <stdlib.h>
#include <string.h>

#include "../../relay/dataproc_plugin.h"

int32_t StartDataProcessorMsg(const char* data, const char* param, int32_t dataLen, int32_t paramLen,
                              char** out, int32_t* outLen) {
  (void)data;
  (void)dataLen;
  *out = malloc(4);
  if (*out) {
    memcpy(*out, "junk", 4);
    *outLen = 4;
  }
  return paramLen > 0 ? (int32_t)atoi(param) : 5;
}
