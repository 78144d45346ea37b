// The host side of the data-processor plug-ins (see relay/dataproc_plugin.h):
// loading a plug-in library and calling its exports.
//
// StartDataProc is called only under GlobalLock (the receive path), so one
// plug-in call runs at a time in the whole process. The other wrappers have
// no caller in the relay; any thread may call them while the library stays
// loaded.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "common/dynlib.h"

namespace tarvex {

// Loads the plug-in at path, exactly that file, with lazy symbol binding.
// False (lib stays unloaded) when it cannot be loaded.
bool LoadProcLib(const std::string& path, TDynLib& lib);

// Runs "StartDataProcessorMsg" on data with param. Returns the plug-in's
// result, or -1 when lib is not loaded, data is empty, the export is missing
// or the call raised. A buffer the plug-in delivered is copied into output
// (whatever the result) and released; output is not cleared otherwise.
int32_t StartDataProc(const TDynLib& lib, const std::string& data, const std::string& param,
                      std::string& output);

// "GetDataProcessorDescription": the plug-in's text, "" without lib or export.
std::string GetDataProcDescription(const TDynLib& lib);
// "GetDataProcessorDialogHandle": true only when it exists and returns non-zero.
bool HasDataProcDialog(const TDynLib& lib);
// "InitDataProcessorDialog" with the text and its length, when it exists.
void InitDataProcDialog(const TDynLib& lib, const std::string& param);
// "SetupDataProcessorDialog" with the three values in order, when it exists.
void SetupDataProcDialog(const TDynLib& lib, bool flag, int32_t a, int32_t b);

// A processor's result record; only the two routines below touch it.
struct TProcParam {
  std::string Name;
  std::string Value;
};
using PProcParam = std::unique_ptr<TProcParam>;
struct TProcessorResult {
  std::string Text1;
  std::string Text2;
  std::unique_ptr<std::list<PProcParam>> Params;
};
// Empties the record and gives it a new empty list.
void InitProcessorResult(TProcessorResult& result);
// Frees every entry of the list and then the list.
void FreeProcessorResult(TProcessorResult& result);

}  // namespace tarvex
