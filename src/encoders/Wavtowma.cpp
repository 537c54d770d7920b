#include "encoders/Wavtowma.h"

#include "platform/Messages.h"

namespace sonnetrix {

namespace {
constexpr const char* kCaption = "WMA Audio SDK";
}

WavToWma::WavToWma(const std::string& libraryDir) {
  const std::string fileName = LibraryFileName("wmaudsdk");
  library_ = SharedLibrary::Load(fileName, libraryDir);
  if (!library_) {
    Messages().MessageBox("Could not load " + fileName + " file", kCaption);
    return;
  }
  createWriter_ = library_.Symbol("WMAudioCreateWriter");
  if (!createWriter_) {
    Messages().MessageBox("Could not found WMAudioCreateWriter library function", kCaption);
  }
}

WavToWma::~WavToWma() {
  createWriter_ = nullptr;
  library_.Unload();
}

// The writer interface is not driven yet: without a usable library Open fails silently (the
// constructor has reported why); with one, it reports that the writer cannot be created.
std::int32_t WavToWma::Open(const std::string&, std::uint32_t, std::uint32_t, std::uint32_t) {
  if (!library_ || !createWriter_) return -1;
  Messages().MessageBox("Failed to Create Audio Writer", kCaption);
  return -1;
}

bool WavToWma::EncodeChunk(const std::int16_t*, std::uint32_t) {
  return false;
}

bool WavToWma::Close() {
  return false;
}

}  // namespace sonnetrix
