/* The interface of a Tarvex data-processor plug-in, for plug-in authors.
 *
 * A plug-in is a shared library named by the key ProcFn of a receiver (the
 * input step) or a sender (the output step). The relay loads it with lazy
 * symbol binding from exactly the configured path and looks
 * StartDataProcessorMsg up by name for every block.
 *
 * Threads: calls never overlap anywhere in the process, but successive calls
 * may come from different threads.
 *
 * Texts: block and parameter arrive with their length; in memory each is
 * followed by a zero byte, and an empty one is a pointer to a zero byte. The
 * block may contain zero bytes; its length counts. The parameter is the
 * configured ProcParam with every "," turned into a line feed.
 *
 * Output: on return *out may point to a buffer of *outLen bytes. The buffer
 * MUST come from the C heap (malloc, calloc or realloc): the relay copies it
 * and releases it with free(), whatever the result and also when *outLen is 0.
 * Leave *out as NULL to deliver nothing.
 *
 * Result: 0 is success. Then an output of at least one byte replaces the
 * block, and no output (NULL or length 0) empties it, so that nothing is sent.
 * Any other result leaves the block unchanged and is logged as an error.
 */
#ifndef TARVEX_DATAPROC_PLUGIN_H
#define TARVEX_DATAPROC_PLUGIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Processes one block (called for every block). */
typedef int32_t (*TStartDataProcessorMsg)(const char* data, const char* param, int32_t dataLen,
                                          int32_t paramLen, char** out, int32_t* outLen);
#define TARVEX_START_DATA_PROCESSOR_MSG "StartDataProcessorMsg"

/* A zero-terminated description text owned by the plug-in (not called by the relay). */
typedef const char* (*TGetDataProcessorDescription)(void);
/* Non-zero when the plug-in has a settings dialog (not called by the relay). */
typedef int32_t (*TGetDataProcessorDialogHandle)(void);
/* Hands the parameter text to the dialog (not called by the relay). */
typedef void (*TInitDataProcessorDialog)(const char* param, int32_t paramLen);
/* Sets the dialog up; the meaning of the values is the plug-in's (not called by the relay). */
typedef void (*TSetupDataProcessorDialog)(uint8_t flag, int32_t a, int32_t b);

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_DATAPROC_PLUGIN_H */
