/*
 * Loads encoder libraries with dlopen and keeps each open until its object is destroyed. The
 * fakes' constructors only choose a folder, a file and two function names; their base class loads
 * the file and resets its log.
 */
#include "support/FakeLibraries.h"

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>

namespace sonnetrix::test {

LoadedLibrary::LoadedLibrary(const std::string& path) {
  // RTLD_NOW makes unresolved functions fail here, not at their first call.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) throw std::runtime_error(dlerror());
}

LoadedLibrary::~LoadedLibrary() {
  dlclose(handle_);
}

void* LoadedLibrary::Symbol(const char* name) const {
  return dlsym(handle_, name);
}

std::string FakeDir(const std::string& variant) {
  return std::string(SONNETRIX_FAKES_DIR) + "/" + variant;
}

std::string BuiltLibraryPath(const std::string& fileName) {
  return std::string(SONNETRIX_BIN_DIR) + "/" + fileName;
}

FakeLame::FakeLame(const std::string& variant)
    : FakeLibrary(FakeDir(variant), "lame_enc.so", "fake_lame_log", "fake_lame_reset") {}

BE_CONFIG FakeLame::config() const {
  BE_CONFIG c;
  // A copy, so later calls into the library leave it unchanged.
  std::memcpy(&c, log().lastConfig, sizeof c);
  return c;
}

FakeVorbis::FakeVorbis(const std::string& variant)
    : FakeLibrary(FakeDir(variant), "vorbis.so", "fake_vorbis_log", "fake_vorbis_reset") {}

FakeWma::FakeWma(const std::string& variant)
    : FakeLibrary(FakeDir("wma-" + variant), "wmaudsdk.so", "fake_wma_log", "fake_wma_reset") {}

}  // namespace sonnetrix::test
