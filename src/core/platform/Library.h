#pragma once

#include <string>

namespace sonnetrix {

// File name of an encoder library on this platform: "lame_enc" -> "lame_enc.so".
std::string LibraryFileName(const std::string& stem);

// A shared library loaded at run time. Owns the handle; unloads on destruction. Move-only.
class SharedLibrary {
 public:
  SharedLibrary() = default;
  ~SharedLibrary();
  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Looks for `fileName` in `folder` first (when not empty), then through the system's search.
  // An empty result (operator bool false) means it was found nowhere or could not be loaded.
  static SharedLibrary Load(const std::string& fileName, const std::string& folder);

  explicit operator bool() const { return handle_ != nullptr; }

  // Address of an exported function, or nullptr.
  void* Symbol(const char* name) const;
  template <class F>
  F Function(const char* name) const {
    return reinterpret_cast<F>(Symbol(name));
  }

  void Unload();

 private:
  void* handle_ = nullptr;
};

}  // namespace sonnetrix
