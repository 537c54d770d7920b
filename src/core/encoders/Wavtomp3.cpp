#include "encoders/Wavtomp3.h"

#include <cstring>
#include <span>

#include "platform/Messages.h"

namespace sonnetrix {

namespace {

constexpr const char* kCaption = "Lame Encoder";

void Show(const std::string& text) {
  Messages().MessageBox(text, kCaption);
}

}  // namespace

WavToMp3::WavToMp3(const std::string& libraryDir) {
  const std::string fileName = LibraryFileName("lame_enc");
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
  resolve(beInitStream_, "beInitStream") && resolve(beEncodeChunk_, "beEncodeChunk") &&
      resolve(beVersion_, "beVersion") && resolve(beDeinitStream_, "beDeinitStream") &&
      resolve(beCloseStream_, "beCloseStream");
}

WavToMp3::~WavToMp3() {
  beInitStream_ = nullptr;
  beEncodeChunk_ = nullptr;
  beVersion_ = nullptr;
  beDeinitStream_ = nullptr;
  beCloseStream_ = nullptr;
  library_.Unload();
}

bool WavToMp3::Usable() const {
  return library_ && beInitStream_ && beEncodeChunk_ && beVersion_ && beDeinitStream_ &&
         beCloseStream_;
}

std::uint16_t WavToMp3::MapBitrate(std::uint32_t kbps) {
  struct Step {
    std::uint32_t upTo;
    std::uint16_t rate;
  };
  static constexpr Step kSteps[] = {{36, 32},   {44, 40},   {52, 48},   {60, 56},   {67, 64},
                                    {88, 80},   {104, 96},  {120, 112}, {144, 128}, {176, 160},
                                    {208, 192}, {240, 224}, {288, 256}};
  for (const Step& step : kSteps) {
    if (kbps <= step.upTo) return step.rate;
  }
  return 320;
}

std::int32_t WavToMp3::Open(const std::string& outputPath, std::uint32_t sampleRate,
                            std::int32_t mode, std::uint32_t bitrate, bool copyright, bool crc,
                            bool original, bool priv) {
  if (!Usable()) return -1;

  BE_CONFIG config;
  std::memset(&config, 0, sizeof config);
  config.dwConfig = BE_CONFIG_MP3;
  config.format.mp3.dwSampleRate = sampleRate;
  // Modes 1..4 map to the library's 0..3; anything else is passed on for the library to refuse.
  config.format.mp3.byMode = static_cast<std::uint8_t>(mode - 1);
  config.format.mp3.wBitrate = MapBitrate(bitrate);
  config.format.mp3.bPrivate = priv ? 1 : 0;
  config.format.mp3.bCRC = crc ? 1 : 0;
  config.format.mp3.bCopyright = copyright ? 1 : 0;
  config.format.mp3.bOriginal = original ? 1 : 0;

  std::uint32_t samples = 0;
  std::uint32_t bufferSize = 0;
  if (beInitStream_(&config, &samples, &bufferSize, &stream_) != BE_ERR_SUCCESSFUL) {
    Show("Could not initialize Lame encoder");
    return -1;
  }
  if (!file_.Create(outputPath)) {
    beCloseStream_(stream_);
    Show("Can not create the file.\n" + outputPath + ": " + file_.CreateError());
    return -1;
  }
  streamOpen_ = true;
  writeFailed_ = false;
  outputBuffer_.assign(bufferSize, 0);
  return static_cast<std::int32_t>(samples * 2);
}

bool WavToMp3::WriteOutput() {
  if (writeFailed_) return false;
  if (file_.Write(std::span(outputBuffer_.data(), outputBytes_))) return true;
  writeFailed_ = true;
  Show("Can not write to the file.");
  return false;
}

std::int32_t WavToMp3::EncodeChunk(const std::int16_t* samples, std::uint32_t byteCount) {
  if (!streamOpen_) return -1;
  outputBytes_ = 0;
  if (beEncodeChunk_(stream_, byteCount / 2, samples, outputBuffer_.data(), &outputBytes_) !=
      BE_ERR_SUCCESSFUL) {
    Show("Could not perform compression");
    return -1;
  }
  if (outputBytes_ > outputBuffer_.size()) {  // a count beyond our buffer: nothing to trust
    outputBytes_ = 0;
    Show("Could not perform compression");
    return -1;
  }
  if (!WriteOutput()) return -1;
  return static_cast<std::int32_t>(outputBytes_);
}

bool WavToMp3::Close() {
  if (!streamOpen_) return false;
  outputBytes_ = 0;
  // A failed final flush writes nothing and shows nothing, but the file lacks its last frames.
  bool flushed =
      beDeinitStream_(stream_, outputBuffer_.data(), &outputBytes_) == BE_ERR_SUCCESSFUL &&
      outputBytes_ <= outputBuffer_.size();
  if (flushed) flushed = WriteOutput();
  beCloseStream_(stream_);
  streamOpen_ = false;
  outputBuffer_.clear();
  outputBuffer_.shrink_to_fit();
  if (!file_.Close() && !writeFailed_) {
    writeFailed_ = true;
    Show("Can not write to the file.");
  }
  return flushed && !writeFailed_;
}

std::string WavToMp3::GetVersionText() {
  std::string text = "lame-enc ";
  if (!library_ || !beVersion_) return text;
  BE_VERSION version;
  std::memset(&version, 0, sizeof version);
  beVersion_(&version);
  return text + std::to_string(version.byMajorVersion) + "." +
         std::to_string(version.byMinorVersion);
}

}  // namespace sonnetrix
