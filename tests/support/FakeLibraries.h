#pragma once

// Encoder libraries as tests load them: the fakes under build/fakes/<variant>/ (tests/fakes), whose
// log a test reads while an adapter loads and unloads the same file, and the real ones the build
// put beside the test executables.

#include <string>

#include "FakeLameLog.h"
#include "FakeVorbisLog.h"
#include "FakeWmaLog.h"

namespace sonnetrix::test {

// A shared library held open for the object's lifetime. Throws std::runtime_error (dlerror's text)
// when it cannot be loaded.
class LoadedLibrary {
 public:
  explicit LoadedLibrary(const std::string& path);
  ~LoadedLibrary();
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  // The exported function `name`, or nullptr.
  template <class F>
  F Function(const char* name) const {
    return reinterpret_cast<F>(Symbol(name));
  }
  void* Symbol(const char* name) const;

 private:
  void* handle_ = nullptr;
};

// The folder of a fake variant: build/fakes/<variant>.
std::string FakeDir(const std::string& variant);
// A library the build made (lame_enc.so, wmaudsdk.so, vorbis.so), in build/bin.
std::string BuiltLibraryPath(const std::string& fileName);

// A fake encoder library held open, so its log outlives the adapters that load and unload the
// same file; its log is reset when it is opened.
template <class Log>
class FakeLibrary {
 public:
  const std::string& dir() const { return dir_; }
  const Log& log() const { return *log_; }
  std::string calls() const { return log_->calls; }
  void reset() const { reset_(); }

 protected:
  FakeLibrary(std::string dir, const char* fileName, const char* logFunction,
              const char* resetFunction)
      : dir_(std::move(dir)), library_(dir_ + "/" + fileName) {
    log_ = library_.Function<Log* (*)()>(logFunction)();
    reset_ = library_.Function<void (*)()>(resetFunction);
    reset_();
  }

 private:
  std::string dir_;
  LoadedLibrary library_;
  Log* log_ = nullptr;
  void (*reset_)() = nullptr;
};

// build/fakes/<variant>/lame_enc.so.
class FakeLame : public FakeLibrary<FakeLameLog> {
 public:
  explicit FakeLame(const std::string& variant);
  // The configuration record the last beInitStream received.
  BE_CONFIG config() const;
};

// build/fakes/<variant>/vorbis.so.
class FakeVorbis : public FakeLibrary<FakeVorbisLog> {
 public:
  explicit FakeVorbis(const std::string& variant);
};

// build/fakes/wma-<variant>/wmaudsdk.so.
class FakeWma : public FakeLibrary<FakeWmaLog> {
 public:
  explicit FakeWma(const std::string& variant);
  // The output path the last WMAudioCreateWriter received.
  std::u16string path() const { return log().path; }
};

}  // namespace sonnetrix::test
