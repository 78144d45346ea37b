/* Test data processor library without the processing export. */
#include "../../relay/dataproc_plugin.h"

const char* GetDataProcessorDescription(void) { return "no processing here"; }
