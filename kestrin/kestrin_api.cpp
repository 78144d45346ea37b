// The exported functions. Handles are numbers that are never reused, kept
// in one table per kind: a freed or foreign handle is simply not found, and
// an object stays alive until the last call that uses it returns.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "kestrin.h"
#include "kestrin_client.h"
#include "kestrin_server.h"

// Exports with C linkage and default visibility, so dlsym finds each function by its plain name.
#define KESTRIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace kestrin {
namespace {

// One counter for servers and clients that starts at 1, so a handle is never NULL and never
// reused, and a freed handle finds nothing.
std::atomic<uintptr_t>& NextHandle() {
  static std::atomic<uintptr_t> next{1};
  return next;
}

// Every call gets its own shared_ptr from Find. Remove therefore drops only the table's reference,
// and the object goes when the last running call that uses it returns.
template <class T>
class TTable {
 public:
  // Never destroyed: reader threads and late callers may still use it
  // while the process ends.
  static TTable& Get() {
    static TTable* table = new TTable;
    return *table;
  }
  int32_t Add(void** handle) {
    if (!handle) return KESTRIN_E_ARG;
    try {
      auto obj = std::make_shared<T>();
      // The number is drawn before the lock; when the insert fails, that number is just skipped.
      const uintptr_t h = NextHandle().fetch_add(1);
      std::lock_guard<std::mutex> lock(mutex_);
      objects_.emplace(h, std::move(obj));
      *handle = reinterpret_cast<void*>(h);
      return KESTRIN_OK;
    } catch (const std::bad_alloc&) {
      return KESTRIN_E_NOMEM;
    }
  }
  std::shared_ptr<T> Find(void* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
    // The returned copy keeps the object alive for the caller after the lock is released.
    return it == objects_.end() ? nullptr : it->second;
  }
  // The object goes when its last user lets go of it, outside the lock.
  std::shared_ptr<T> Remove(void* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == objects_.end()) return nullptr;
    // The moved-out pointer is released by the caller, so the object's destructor never runs under
    // the table's lock.
    auto obj = std::move(it->second);
    objects_.erase(it);
    return obj;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<uintptr_t, std::shared_ptr<T>> objects_;
};

using Servers = TTable<TServer>;
using Clients = TTable<TClient>;

// Turns every exception into a result code so that none crosses the C boundary: out of memory
// gives KESTRIN_E_NOMEM and anything else gives KESTRIN_E_SYS.
template <class Fn>
int32_t Guarded(Fn fn) noexcept {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return KESTRIN_E_NOMEM;
  } catch (...) {
    return KESTRIN_E_SYS;
  }
}

}  // namespace
}  // namespace kestrin

using namespace kestrin;

KESTRIN_EXPORT int32_t sIpcCreateServer(void** server) {
  return Guarded([&]() -> int32_t { return Servers::Get().Add(server); });
}

KESTRIN_EXPORT int32_t sIpcStartServer(void* server, const char* id) {
  return Guarded([&]() -> int32_t {
    const auto s = Servers::Get().Find(server);
    return s ? s->Start(id) : KESTRIN_E_HANDLE;
  });
}

KESTRIN_EXPORT int32_t sIpcFreeServer(void* server) {
  return Guarded([&]() -> int32_t {
    const auto s = Servers::Get().Find(server);
    if (!s) return KESTRIN_E_HANDLE;
    // Freeing it here would end the poll that is calling back.
    if (s->PollingOnThisThread()) return KESTRIN_E_BUSY;
    // The local s still holds the server, so it is destroyed when this lambda returns, unless
    // another thread's call still holds it.
    Servers::Get().Remove(server);
    return KESTRIN_OK;
  });
}

KESTRIN_EXPORT int32_t sIpcExecOnMsg(void* server, int32_t, int32_t, TCallbackString onString,
                                     TCallbackInt32, TCallbackXY, TCallbackInts, TCallbackIntStr) {
  return Guarded([&]() -> int32_t {
    const auto s = Servers::Get().Find(server);
    if (!s) return KESTRIN_E_HANDLE;
    // With no callback no message is taken, yet a call from inside a callback of this server still
    // reports KESTRIN_E_BUSY.
    if (!onString) return s->PollingOnThisThread() ? KESTRIN_E_BUSY : KESTRIN_OK;
    return s->Poll([onString](const char* hex) { onString(hex); });
  });
}

KESTRIN_EXPORT int32_t sIpcExecOnMsgExt(void* server, int32_t, int32_t, TCallbackStringExt onString,
                                        TCallbackInt32Ext, TCallbackXYExt, TCallbackIntsExt,
                                        TCallbackIntStrExt) {
  return Guarded([&]() -> int32_t {
    const auto s = Servers::Get().Find(server);
    if (!s) return KESTRIN_E_HANDLE;
    if (!onString) return s->PollingOnThisThread() ? KESTRIN_E_BUSY : KESTRIN_OK;
    // The caller's handle value is passed back unchanged, so one callback can tell its servers
    // apart.
    return s->Poll([onString, server](const char* hex) { onString(server, hex); });
  });
}

KESTRIN_EXPORT int32_t sIpcCreateClient(void** client) {
  return Guarded([&]() -> int32_t { return Clients::Get().Add(client); });
}

KESTRIN_EXPORT int32_t sIpcStartClient(void* client, const char* id) {
  return Guarded([&]() -> int32_t {
    const auto c = Clients::Get().Find(client);
    return c ? c->Start(id) : KESTRIN_E_HANDLE;
  });
}

KESTRIN_EXPORT int32_t sIpcFreeClient(void* client) {
  // A client runs no callbacks, so freeing it needs no busy check; only an unknown handle fails.
  return Guarded([&]() -> int32_t { return Clients::Get().Remove(client) ? KESTRIN_OK : KESTRIN_E_HANDLE; });
}

KESTRIN_EXPORT int32_t sIpcSendStringMsg(void* client, const char* msg) {
  return Guarded([&]() -> int32_t {
    const auto c = Clients::Get().Find(client);
    if (!c) return KESTRIN_E_HANDLE;
    if (!msg) return KESTRIN_E_ARG;
    // strnlen stops one byte past the bound, so an over-long text is never scanned to its end and
    // Send gets a length above KESTRIN_MAX_MSG.
    return c->Send(msg, strnlen(msg, KESTRIN_MAX_MSG + 1));
  });
}

KESTRIN_EXPORT int32_t sIpcSendBytesMsg(void* client, const void* data, int32_t len) {
  return Guarded([&]() -> int32_t {
    const auto c = Clients::Get().Find(client);
    if (!c) return KESTRIN_E_HANDLE;
    // NULL data with len 0 is a valid empty message. The handle is checked first, so an unknown
    // handle reports KESTRIN_E_HANDLE before any argument error.
    if (len < 0 || (!data && len > 0)) return KESTRIN_E_ARG;
    return c->Send(static_cast<const char*>(data), static_cast<size_t>(len));
  });
}

KESTRIN_EXPORT int32_t sIpcServerRunning(void* client) {
  return Guarded([&]() -> int32_t {
    const auto c = Clients::Get().Find(client);
    // An unknown handle answers 0 rather than an error code.
    return c && c->ServerRunning() ? 1 : 0;
  });
}

KESTRIN_EXPORT void sIpcLibVersion(char* buf, int32_t len) {
  if (!buf || len < 1) return;
  const char* version = "kestrin " KESTRIN_VERSION;
  // len - 1 leaves room for the NUL: with len 4 the buffer gets the first three characters and a
  // NUL.
  const size_t n = std::min(strlen(version), static_cast<size_t>(len) - 1);
  memcpy(buf, version, n);
  buf[n] = '\0';
}
