/* Test data processor: success without output. With the parameter "buf" it
 * delivers an allocated buffer of length 0 instead of none. */
#include <stdlib.h>
#include <string.h>

#include "../../relay/dataproc_plugin.h"

int32_t StartDataProcessorMsg(const char* data, const char* param, int32_t dataLen, int32_t paramLen,
                              char** out, int32_t* outLen) {
  (void)data;
  (void)dataLen;
  if (paramLen == 3 && memcmp(param, "buf", 3) == 0) {
    *out = malloc(16);
    *outLen = 0;
  }
  return 0;
}
