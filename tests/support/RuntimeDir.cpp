/*
 * Points XDG_RUNTIME_DIR at a temporary folder for the object's lifetime, then restores the
 * earlier value or unsets it.
 */
#include "support/RuntimeDir.h"

#include <cstdlib>

namespace sonnetrix::test {

TemporaryRuntimeDir::TemporaryRuntimeDir() {
  if (const char* value = std::getenv("XDG_RUNTIME_DIR")) saved_ = value;
  setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
}

TemporaryRuntimeDir::~TemporaryRuntimeDir() {
  if (saved_) {
    setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace sonnetrix::test
