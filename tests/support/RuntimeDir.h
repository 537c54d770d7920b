#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/WavFixture.h"

namespace sonnetrix::test {

// Points XDG_RUNTIME_DIR at a fresh folder of this user's (mode 0700, as a runtime folder must
// be) for the object's lifetime and restores the previous value afterwards, so that the lock
// file, the hand-off socket and the banner's movie of an application under test never land in the
// user's own runtime folder. Not thread-safe: make it before any thread reads the environment.
class TemporaryRuntimeDir {
 public:
  TemporaryRuntimeDir();
  ~TemporaryRuntimeDir();
  TemporaryRuntimeDir(const TemporaryRuntimeDir&) = delete;
  TemporaryRuntimeDir& operator=(const TemporaryRuntimeDir&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<std::string> saved_;
};

}  // namespace sonnetrix::test
