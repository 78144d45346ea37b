// Binding of the IPC library libkestrin.so, loaded from the executable's
// directory. Every entry point may stay unresolved (nullptr); callers test
// it before calling. Bound once on the main thread before the run starts.
#pragma once

#include <cstdint>
#include <string>

namespace tarvex {

extern "C" {
typedef void (*TCallbackString)(const char* s);
typedef void (*TCallbackInt32)(int32_t x);
typedef void (*TCallbackXY)(int32_t x, int32_t y);
typedef void (*TCallbackInts)(int32_t x1, int32_t x2, int32_t x3, int32_t x4);
typedef void (*TCallbackIntStr)(int32_t i, const char* s);
// The same with the polled server's handle first.
typedef void (*TCallbackStringExt)(void* server, const char* s);
typedef void (*TCallbackInt32Ext)(void* server, int32_t x);
typedef void (*TCallbackXYExt)(void* server, int32_t x, int32_t y);
typedef void (*TCallbackIntsExt)(void* server, int32_t x1, int32_t x2, int32_t x3, int32_t x4);
typedef void (*TCallbackIntStrExt)(void* server, int32_t i, const char* s);

typedef int32_t (*TIpcCreateServer)(void** handle);
typedef int32_t (*TIpcStartServer)(void* handle, const char* id);
typedef int32_t (*TIpcFreeServer)(void* handle);
typedef int32_t (*TIpcExecOnMsg)(void* handle, int32_t a, int32_t b, TCallbackString onString,
                                 TCallbackInt32 onInt, TCallbackXY onXY, TCallbackInts onInts,
                                 TCallbackIntStr onIntStr);
typedef int32_t (*TIpcExecOnMsgExt)(void* handle, int32_t a, int32_t b, TCallbackStringExt onString,
                                    TCallbackInt32Ext onInt, TCallbackXYExt onXY, TCallbackIntsExt onInts,
                                    TCallbackIntStrExt onIntStr);
typedef int32_t (*TIpcCreateClient)(void** handle);
typedef int32_t (*TIpcFreeClient)(void* handle);
typedef int32_t (*TIpcStartClient)(void* handle, const char* id);
typedef int32_t (*TIpcSendStringMsg)(void* handle, const char* msg);
// Sends len bytes, zero bytes included, as one message.
typedef int32_t (*TIpcSendBytesMsg)(void* handle, const void* data, int32_t len);
typedef int32_t (*TIpcServerRunning)(void* handle);
// Fills buf (of size len, NUL-terminated) with the library's version text.
typedef void (*TIpcLibVersion)(char* buf, int32_t len);
}

struct TIpcApi {
  TIpcCreateServer IpcCreateServer = nullptr;
  TIpcStartServer IpcStartServer = nullptr;
  TIpcFreeServer IpcFreeServer = nullptr;
  TIpcExecOnMsg IpcExecOnMsg = nullptr;
  TIpcExecOnMsgExt IpcExecOnMsgExt = nullptr;
  TIpcCreateClient IpcCreateClient = nullptr;
  TIpcFreeClient IpcFreeClient = nullptr;
  TIpcStartClient IpcStartClient = nullptr;
  TIpcSendStringMsg IpcSendStringMsg = nullptr;
  TIpcSendBytesMsg IpcSendBytesMsg = nullptr;
  TIpcServerRunning IpcServerRunning = nullptr;
  TIpcLibVersion IpcLibVersion = nullptr;
};

// The resolved entry points; all nullptr while the library is not loaded.
extern TIpcApi Ipc;

// The directory of the executable's real path, ending with "/".
std::string GetAppDir();

// Loads GetAppDir() + "libkestrin.so" (or libPath when given) and resolves
// the exports; true when the library loaded.
bool LoadIpcLibrary(const std::string& libPath = "");
void UnloadIpcLibrary();
// Why the last LoadIpcLibrary failed, in the loader's words; "" after a
// load that succeeded. Main thread.
const std::string& IpcLoadError();

// The version text of the library; empty when IpcLibVersion is unresolved.
std::string IpcVersionText();

// A result of the library's functions in words ("another server holds the
// ID"); an unknown one as "result <r>". Any thread.
std::string IpcResultText(int32_t r);
// The library's result for a message longer than it carries.
constexpr int32_t kIpcTooBig = 9;
// The library's result for a send that its server has no room for now.
constexpr int32_t kIpcFull = 8;

}  // namespace tarvex
