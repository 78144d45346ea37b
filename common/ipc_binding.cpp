/*
 * Loads the IPC library into a process-wide TDynLib and fills the global Ipc table with its
 * exports, leaving each missing one nullptr. Load and unload clear Ipc first, so the entries never
 * outlive the handle held in a function-local static. The loader's error text is kept in another
 * static for IpcLoadError.
 */
#include "common/ipc_binding.h"

#include <limits.h>
#include <unistd.h>

#include <iterator>
#include <vector>

#include "common/dynlib.h"

namespace tarvex {

TIpcApi Ipc;

namespace {
TDynLib& IpcLibHandle() {
  static TDynLib lib;
  return lib;
}

std::string& LoadError() {
  static std::string text;
  return text;
}
}  // namespace

std::string GetAppDir() {
  // readlink writes no terminating NUL, so one byte is left spare and n serves as the length.
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  std::string path(buf.data(), static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  // The slash is kept so callers can append a file name directly: "/usr/bin/prog" gives
  // "/usr/bin/".
  return path.substr(0, slash + 1);
}

bool LoadIpcLibrary(const std::string& libPath) {
  TDynLib& lib = IpcLibHandle();
  // Cleared before loading, so a failed load leaves every entry nullptr; Load itself unloads the
  // earlier library.
  Ipc = TIpcApi{};
  LoadError().clear();
  if (!lib.Load(libPath.empty() ? GetAppDir() + "libkestrin.so" : libPath)) {
    LoadError() = TDynLib::LastError();
    return false;
  }
  Ipc.IpcCreateServer = lib.Function<TIpcCreateServer>("sIpcCreateServer");
  Ipc.IpcStartServer = lib.Function<TIpcStartServer>("sIpcStartServer");
  Ipc.IpcFreeServer = lib.Function<TIpcFreeServer>("sIpcFreeServer");
  Ipc.IpcExecOnMsg = lib.Function<TIpcExecOnMsg>("sIpcExecOnMsg");
  Ipc.IpcExecOnMsgExt = lib.Function<TIpcExecOnMsgExt>("sIpcExecOnMsgExt");
  Ipc.IpcCreateClient = lib.Function<TIpcCreateClient>("sIpcCreateClient");
  Ipc.IpcFreeClient = lib.Function<TIpcFreeClient>("sIpcFreeClient");
  Ipc.IpcStartClient = lib.Function<TIpcStartClient>("sIpcStartClient");
  Ipc.IpcSendStringMsg = lib.Function<TIpcSendStringMsg>("sIpcSendStringMsg");
  Ipc.IpcSendBytesMsg = lib.Function<TIpcSendBytesMsg>("sIpcSendBytesMsg");
  Ipc.IpcServerRunning = lib.Function<TIpcServerRunning>("sIpcServerRunning");
  Ipc.IpcLibVersion = lib.Function<TIpcLibVersion>("sIpcLibVersion");
  return true;
}

const std::string& IpcLoadError() { return LoadError(); }

void UnloadIpcLibrary() {
  Ipc = TIpcApi{};
  IpcLibHandle().Unload();
}

std::string IpcVersionText() {
  if (!Ipc.IpcLibVersion) return "";
  char buf[256] = {};
  Ipc.IpcLibVersion(buf, static_cast<int32_t>(sizeof buf));
  // The forced terminator bounds the text even if the library fills all 256 bytes.
  buf[sizeof buf - 1] = '\0';
  return buf;
}

std::string IpcResultText(int32_t r) {
  // The library's result codes (kestrin.h), which it gives without words.
  static constexpr const char* kTexts[] = {
      "success",
      "a required argument is missing",
      "the handle is unknown or freed",
      "not started, or started already",
      "the ID is too long",
      "another server holds the ID",
      "no server runs under the ID",
      "the server belongs to another user",
      "the server does not keep up",
      "the message is too long",
      "a system call failed",
      "called from a callback of the same server",
      "out of memory",
  };
  // kTexts has 13 entries, for results 0 to 12; 8 and 9 are kIpcFull and kIpcTooBig, and -1 or 13
  // gives "result -1" or "result 13".
  if (r >= 0 && r < static_cast<int32_t>(std::size(kTexts))) return kTexts[r];
  return "result " + std::to_string(r);
}

}  // namespace tarvex
