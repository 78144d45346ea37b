/*
 * Wraps dlopen, dlsym and dlclose so that each TDynLib owns at most one library handle, closing it
 * on reload, on move-assignment and on Unload.
 */
#include "common/dynlib.h"

#include <dlfcn.h>

namespace tarvex {

TDynLib& TDynLib::operator=(TDynLib&& o) noexcept {
  if (this != &o) {
    Unload();
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

bool TDynLib::Load(const std::string& path, bool lazyBinding) {
  Unload();
  // RTLD_LOCAL keeps this library's symbols from resolving symbols of libraries loaded later.
  handle_ = dlopen(path.c_str(), (lazyBinding ? RTLD_LAZY : RTLD_NOW) | RTLD_LOCAL);
  return handle_ != nullptr;
}

void TDynLib::Unload() noexcept {
  if (handle_) {
    dlclose(handle_);
    handle_ = nullptr;
  }
}

void* TDynLib::Symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

std::string TDynLib::LastError() {
  const char* e = dlerror();
  return e ? e : "";
}

}  // namespace tarvex
