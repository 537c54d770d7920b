/*
 * Wraps the dlopen family around a single owned handle, null when nothing is loaded. Load tries
 * the given folder, then the system's search; Symbol looks names up in the handle, and moving
 * transfers the duty to close it.
 */
#include "platform/Library.h"

#include <dlfcn.h>

#include <utility>

namespace sonnetrix {

std::string LibraryFileName(const std::string& stem) {
#ifdef _WIN32
  return stem + ".dll";
#else
  return stem + ".so";
#endif
}

SharedLibrary::~SharedLibrary() {
  Unload();
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    Unload();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SharedLibrary SharedLibrary::Load(const std::string& fileName, const std::string& folder) {
  SharedLibrary library;
  if (!folder.empty()) {
    std::string path = folder;
    // Both "/opt/x" and "/opt/x/" lead to the same path.
    if (path.back() != '/') path += '/';
    library.handle_ = dlopen((path + fileName).c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  // A bare name (no '/') makes dlopen use the system's search: LD_LIBRARY_PATH, the cache,
  // /usr/lib.
  if (!library.handle_ && fileName.find('/') == std::string::npos) {
    library.handle_ = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  return library;
}

void* SharedLibrary::Symbol(const char* name) const {
  return handle_ ? dlsym(handle_, name) : nullptr;
}

void SharedLibrary::Unload() {
  // Clearing the handle first makes a repeated Unload harmless; addresses obtained through Symbol
  // must not be used afterwards.
  if (handle_) dlclose(std::exchange(handle_, nullptr));
}

}  // namespace sonnetrix
