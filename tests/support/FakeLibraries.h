#pragma once

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "FakeLameLog.h"
#include "FakeVorbisLog.h"

namespace sonnetrix::test {

inline std::string FakeDir(const std::string& variant) {
  return std::string(SONNETRIX_FAKES_DIR) + "/" + variant;
}

// Holds a fake lame_enc.so open for the test's lifetime, so its log outlives the adapters that
// load and unload the same file.
class FakeLame {
 public:
  explicit FakeLame(const std::string& variant) : dir_(FakeDir(variant)) {
    handle_ = dlopen((dir_ + "/lame_enc.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(dlerror());
    log_ = reinterpret_cast<FAKELAMELOG>(dlsym(handle_, "fake_lame_log"))();
    reinterpret_cast<FAKELAMERESET>(dlsym(handle_, "fake_lame_reset"))();
  }
  ~FakeLame() { dlclose(handle_); }
  FakeLame(const FakeLame&) = delete;
  FakeLame& operator=(const FakeLame&) = delete;

  const std::string& dir() const { return dir_; }
  const FakeLameLog& log() const { return *log_; }
  std::string calls() const { return log_->calls; }
  BE_CONFIG config() const {
    BE_CONFIG c;
    std::memcpy(&c, log_->lastConfig, sizeof c);
    return c;
  }

 private:
  std::string dir_;
  void* handle_ = nullptr;
  FakeLameLog* log_ = nullptr;
};

// The same for a fake vorbis.so.
class FakeVorbis {
 public:
  explicit FakeVorbis(const std::string& variant) : dir_(FakeDir(variant)) {
    handle_ = dlopen((dir_ + "/vorbis.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(dlerror());
    log_ = reinterpret_cast<FAKEVORBISLOG>(dlsym(handle_, "fake_vorbis_log"))();
    reinterpret_cast<FAKEVORBISRESET>(dlsym(handle_, "fake_vorbis_reset"))();
  }
  ~FakeVorbis() { dlclose(handle_); }
  FakeVorbis(const FakeVorbis&) = delete;
  FakeVorbis& operator=(const FakeVorbis&) = delete;

  const std::string& dir() const { return dir_; }
  const FakeVorbisLog& log() const { return *log_; }
  std::string calls() const { return log_->calls; }

 private:
  std::string dir_;
  void* handle_ = nullptr;
  FakeVorbisLog* log_ = nullptr;
};

}  // namespace sonnetrix::test
