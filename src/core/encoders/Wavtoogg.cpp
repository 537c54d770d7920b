#include "encoders/Wavtoogg.h"

#include <cstring>
#include <memory>
#include <span>
#include <type_traits>

#include "platform/Messages.h"

namespace sonnetrix {

namespace {

constexpr const char* kCaption = "vorbis";

void Show(const std::string& text) {
  Messages().MessageBox(text, kCaption);
}

}  // namespace

WavToOgg::WavToOgg(const std::string& libraryDir) {
  const std::string fileName = LibraryFileName("vorbis");
  library_ = SharedLibrary::Load(fileName, libraryDir);
  if (!library_) {
    Show("Could not load " + fileName + " file");
    return;
  }
  // Resolved in this order; the first missing one is reported and the rest are not looked up.
  auto resolve = [this](auto& slot, const char* name) {
    slot = library_.Function<std::remove_reference_t<decltype(slot)>>(name);
    if (!slot) Show(std::string("Could not found ") + name + " library function");
    return slot != nullptr;
  };
  resolve(vbVersion_, "vbVersion") && resolve(vbEncOpen_, "vbEncOpen") &&
      resolve(vbEncWrite_, "vbEncWrite") && resolve(vbEncClose_, "vbEncClose");
}

WavToOgg::~WavToOgg() {
  stream_ = 0;
  vbVersion_ = nullptr;
  vbEncOpen_ = nullptr;
  vbEncWrite_ = nullptr;
  vbEncClose_ = nullptr;
  library_.Unload();
}

bool WavToOgg::Usable() const {
  return library_ && vbVersion_ && vbEncOpen_ && vbEncWrite_ && vbEncClose_;
}

std::int32_t WavToOgg::Open(const std::string& outputPath, std::uint32_t sampleRate,
                            std::uint32_t channels, float quality) {
  if (!Usable()) return -1;

  VbEncConfig config;
  std::memset(&config, 0, sizeof config);
  config.dwConfig = VB_CONFIG_VORBIS;
  config.dwStructSize = sizeof config;
  config.dwChannels = channels;
  config.dwSampleRate = sampleRate;
  config.dwVersion = VB_CONFIG_VERSION;
  config.fQuality = quality;

  // The library reads the texts during vbEncOpen only.
  char title[] = "Title Unknown";
  char artist[] = "Artist Unknown";
  char album[] = "Album Unknown";
  char comment[] = "Encoded with Vorbis DLL example";
  VbEncTags tags;
  std::memset(&tags, 0, sizeof tags);
  tags.dwStructSize = sizeof tags;
  tags.dwFixed0[0] = 1;
  tags.dwFixed0[1] = 1;
  tags.dwFixed0[2] = 44;
  tags.dwFixed0[3] = 1;
  tags.pszTitle = title;
  tags.pszArtist = artist;
  tags.pszAlbum = album;
  tags.pszComment = comment;
  tags.dwFixed1[0] = 1;
  tags.dwFixed1[1] = 1;

  std::uint32_t samples = 0;
  std::uint32_t bufferSize = 0;
  const VB_ERR opened = vbEncOpen_(&config, &tags, &samples, &bufferSize, &stream_);
  if (opened == VB_ERR_UNSUPPORTED_SAMPLE_RATE) {
    Show("Failed to open the encoding stream.\nThe sample rate of " + std::to_string(sampleRate) +
         " Hz is not supported.");
    return -1;
  }
  if (opened != VB_ERR_SUCCESSFUL) {
    Show("Failed to open the encoding stream.");
    return -1;
  }
  if (!file_.Create(outputPath)) {
    // The library releases a stream only through vbEncClose, which needs room for its output.
    auto scratch = std::make_unique_for_overwrite<std::uint8_t[]>(bufferSize);
    std::uint32_t discarded = 0;
    vbEncClose_(stream_, scratch.get(), &discarded);
    Show("Can not create the file.\n" + outputPath + ": " + file_.CreateError());
    return -1;
  }
  streamOpen_ = true;
  writeFailed_ = false;
  outputBuffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(bufferSize);
  outputSize_ = bufferSize;
  return static_cast<std::int32_t>(samples * 2);
}

bool WavToOgg::WriteOutput() {
  if (writeFailed_) return false;
  if (file_.Write(std::span(outputBuffer_.get(), outputBytes_))) return true;
  writeFailed_ = true;
  Show("Can not write to the file.");
  return false;
}

bool WavToOgg::EncodeChunk(const std::int16_t* samples, std::uint32_t byteCount) {
  if (!streamOpen_) return false;
  outputBytes_ = 0;
  // A library that claims more bytes than the buffer holds has overrun it or is lying: either way
  // its output cannot be trusted.
  if (vbEncWrite_(stream_, byteCount / 2, samples, outputBuffer_.get(), &outputBytes_) !=
          VB_ERR_SUCCESSFUL ||
      outputBytes_ > outputSize_) {
    Show("Failed to encode the data.");
    return false;
  }
  return WriteOutput();
}

bool WavToOgg::Close() {
  if (!streamOpen_) return false;
  outputBytes_ = 0;
  const bool flushed =
      vbEncClose_(stream_, outputBuffer_.get(), &outputBytes_) == VB_ERR_SUCCESSFUL &&
      outputBytes_ <= outputSize_;
  if (flushed) {
    WriteOutput();
  } else {
    Show("Failed to close the encoder stream.");
  }
  streamOpen_ = false;
  outputBuffer_.reset();
  outputSize_ = 0;
  if (!file_.Close() && !writeFailed_) {
    writeFailed_ = true;
    Show("Can not write to the file.");
  }
  return flushed && !writeFailed_;
}

}  // namespace sonnetrix
