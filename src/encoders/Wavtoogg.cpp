#include "encoders/Wavtoogg.h"

#include "platform/Messages.h"

namespace sonnetrix {

namespace {
constexpr const char* kCaption = "vorbis";
}

WavToOgg::WavToOgg(const std::string& libraryDir) {
  const std::string fileName = LibraryFileName("vorbis");
  library_ = SharedLibrary::Load(fileName, libraryDir);
  if (!library_) {
    Messages().MessageBox("Could not load " + fileName + " file", kCaption);
    return;
  }
  auto resolve = [this](void*& slot, const char* name) {
    slot = library_.Symbol(name);
    if (!slot) {
      Messages().MessageBox(std::string("Could not found ") + name + " library function", kCaption);
    }
    return slot != nullptr;
  };
  resolve(vbVersion_, "vbVersion") && resolve(vbEncOpen_, "vbEncOpen") &&
      resolve(vbEncWrite_, "vbEncWrite") && resolve(vbEncClose_, "vbEncClose");
}

WavToOgg::~WavToOgg() {
  vbVersion_ = vbEncOpen_ = vbEncWrite_ = vbEncClose_ = nullptr;
  library_.Unload();
}

// The stream functions are not driven yet: without a usable library Open fails silently (the
// constructor has reported why); with one, it reports that no stream could be opened.
std::int32_t WavToOgg::Open(const std::string&, std::uint32_t, std::uint32_t, float) {
  if (!library_ || !vbVersion_ || !vbEncOpen_ || !vbEncWrite_ || !vbEncClose_) return -1;
  Messages().MessageBox("Failed to open the encoding stream.", kCaption);
  return -1;
}

bool WavToOgg::EncodeChunk(const std::int16_t*, std::uint32_t) {
  return false;
}

bool WavToOgg::Close() {
  return false;
}

}  // namespace sonnetrix
