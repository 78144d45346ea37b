/* A worked example of a data-processor plug-in (the tests use it too): each
 * block becomes the parameter text followed by the block in upper case.
 *
 * Build it beside the header (in the source tree the header is in relay/,
 * once installed in <prefix>/include/tarvex/):
 *
 *   cc -shared -fPIC -O2 -I relay -o libdp_transform.so tests/plugins/dp_transform.c
 *
 * and name the library with ProcFn (best with its absolute path), for
 * example ProcFn=/opt/tarvex/libdp_transform.so and ProcParam=S2: in a
 * sender's section. */
#include <stdlib.h>
#include <string.h>

#include "dataproc_plugin.h"

static char description[] = "upper-case transformer";
static int32_t dialogSeen = 0;

int32_t StartDataProcessorMsg(const char* data, const char* param, int32_t dataLen, int32_t paramLen,
                              char** out, int32_t* outLen) {
  /* Both texts must arrive zero-terminated, and no output may be preset. */
  if (!data || !param || data[dataLen] != 0 || param[paramLen] != 0) return 98;
  if (*out != NULL || *outLen != 0) return 99;
  char* buf = malloc((size_t)paramLen + (size_t)dataLen);
  if (!buf) return 97;
  memcpy(buf, param, (size_t)paramLen);
  for (int32_t i = 0; i < dataLen; ++i) {
    char c = data[i];
    buf[paramLen + i] = (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
  }
  *out = buf;
  *outLen = paramLen + dataLen;
  return 0;
}

const char* GetDataProcessorDescription(void) { return description; }

int32_t GetDataProcessorDialogHandle(void) { return dialogSeen; }

/* Remembers the parameter length, so the dialog handle shows the call arrived. */
void InitDataProcessorDialog(const char* param, int32_t paramLen) {
  dialogSeen = (param && param[paramLen] == 0) ? paramLen : -1;
}

/* Encodes the three values into the description, so the order can be checked. */
void SetupDataProcessorDialog(uint8_t flag, int32_t a, int32_t b) {
  description[0] = (char)('0' + (flag ? 1 : 0));
  description[1] = (char)('0' + a % 10);
  description[2] = (char)('0' + b % 10);
}
