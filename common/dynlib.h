// An owned handle of a shared library loaded with the dynamic loader.
#pragma once

#include <string>

namespace tarvex {

class TDynLib {
 public:
  TDynLib() = default;
  ~TDynLib() { Unload(); }
  TDynLib(TDynLib&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
  TDynLib& operator=(TDynLib&& o) noexcept;
  TDynLib(const TDynLib&) = delete;
  TDynLib& operator=(const TDynLib&) = delete;

  // Loads path (unloading any earlier library); false when it cannot be loaded.
  // With lazyBinding, functions are resolved at their first call (plug-ins).
  bool Load(const std::string& path, bool lazyBinding = false);
  void Unload() noexcept;
  bool Loaded() const { return handle_ != nullptr; }
  // The address of an export, nullptr when missing or nothing is loaded.
  void* Symbol(const char* name) const;
  // The loader's last error text.
  static std::string LastError();

  template <class F>
  F Function(const char* name) const {
    return reinterpret_cast<F>(Symbol(name));
  }

 private:
  void* handle_ = nullptr;
};

}  // namespace tarvex
