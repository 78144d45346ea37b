/*
 * Wraps each export of a loaded plug-in library in a call that looks the export up by name every
 * time and does nothing, or returns a neutral value, when it is missing. StartDataProc is the one
 * that moves data: it passes the block and parameter with their lengths, copies back whatever heap
 * buffer the plug-in handed out and frees it. The last two routines give a processor result record
 * a fresh parameter list and take it away again.
 */
#include "relay/dataproc.h"

#include <cstdlib>

#include "relay/dataproc_plugin.h"

namespace tarvex {

bool LoadProcLib(const std::string& path, TDynLib& lib) {
  // A bare name would make the loader search the library path instead of
  // the file whose existence was just tested.
  const std::string exact = path.find('/') == std::string::npos ? "./" + path : path;
  // A path with a directory part, such as "lib/proc.so", is passed unchanged, while "proc.so"
  // becomes "./proc.so".
  return lib.Load(exact, true);
}

int32_t StartDataProc(const TDynLib& lib, const std::string& data, const std::string& param,
                      std::string& output) {
  // Nothing is looked up or called here, and output keeps its earlier contents.
  if (!lib.Loaded() || data.empty()) return -1;
  auto fn = lib.Function<TStartDataProcessorMsg>(TARVEX_START_DATA_PROCESSOR_MSG);
  if (!fn) return -1;
  // Starting from a null buffer and zero length means a plug-in that sets nothing delivers
  // nothing; result stays -1 if the call throws.
  char* out = nullptr;
  int32_t outLen = 0;
  int32_t result = -1;
  try {
    // std::string keeps a zero byte behind its bytes, and "" is a pointer to one.
    result = fn(data.c_str(), param.c_str(), static_cast<int32_t>(data.size()),
                static_cast<int32_t>(param.size()), &out, &outLen);
  } catch (...) {
    // A buffer the plug-in set before it threw is still handled below.
    result = -1;
  }
  // Any non-null buffer is freed, but only a positive length is copied: with outLen 0 the buffer
  // is released and output stays as it was.
  if (out) {
    if (outLen > 0) output.assign(out, static_cast<size_t>(outLen));
    std::free(out);
  }
  return result;
}

std::string GetDataProcDescription(const TDynLib& lib) {
  auto fn = lib.Function<TGetDataProcessorDescription>("GetDataProcessorDescription");
  if (!fn) return "";
  const char* text = fn();
  // A null text from the plug-in becomes "".
  return text ? text : "";
}

bool HasDataProcDialog(const TDynLib& lib) {
  auto fn = lib.Function<TGetDataProcessorDialogHandle>("GetDataProcessorDialogHandle");
  return fn && fn() != 0;
}

void InitDataProcDialog(const TDynLib& lib, const std::string& param) {
  auto fn = lib.Function<TInitDataProcessorDialog>("InitDataProcessorDialog");
  if (fn) fn(param.c_str(), static_cast<int32_t>(param.size()));
}

void SetupDataProcDialog(const TDynLib& lib, bool flag, int32_t a, int32_t b) {
  auto fn = lib.Function<TSetupDataProcessorDialog>("SetupDataProcessorDialog");
  // The bool goes out as 1 or 0 for the export's byte parameter.
  if (fn) fn(flag ? 1 : 0, a, b);
}

void InitProcessorResult(TProcessorResult& result) {
  result.Text1.clear();
  result.Text2.clear();
  // Assigning a new list destroys any earlier list together with its entries.
  result.Params = std::make_unique<std::list<PProcParam>>();
}

void FreeProcessorResult(TProcessorResult& result) {
  // A record with no list, never initialised or already freed, is left as it is.
  if (!result.Params) return;
  result.Params->clear();
  result.Params.reset();
}

}  // namespace tarvex
