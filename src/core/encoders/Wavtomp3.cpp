/*
 * Drives the MP3 library through function pointers and passes what it encodes to an EncodedOutput.
 * Open starts the stream and then the file, and answers with the chunk size the caller should
 * feed. Each EncodeChunk encodes into the shared buffer and appends the result to the file, and
 * Close drains the encoder before it releases stream and file. streamOpen_ ties these together: it
 * is set only once both stream and file exist, and without it EncodeChunk and Close refuse.
 */
#include "encoders/Wavtomp3.h"

#include <cstring>

#include "platform/Messages.h"

namespace sonnetrix {

namespace {

constexpr const char* kCaption = "Lame Encoder";

void Show(const std::string& text) {
  Messages().MessageBox(text, kCaption);
}

}  // namespace

WavToMp3::WavToMp3(const std::string& libraryDir)
    : library_("lame_enc", libraryDir, kCaption), output_(kCaption) {
  // Resolved in this order; the first missing one is reported and the rest are not looked up.
  library_&& library_.Resolve(beInitStream_, "beInitStream") &&
      library_.Resolve(beEncodeChunk_, "beEncodeChunk") &&
      library_.Resolve(beVersion_, "beVersion") &&
      library_.Resolve(beDeinitStream_, "beDeinitStream") &&
      library_.Resolve(beCloseStream_, "beCloseStream");
}

// The pointers lead into the loaded library, so they are cleared before it is unloaded.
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
  // The first step whose upper bound holds the request wins, so the table must stay in ascending
  // order: 100 passes 88 and stops at 104, giving 96, while 105 gives 112. Requests below 32 get
  // 32, and those above 288 get 320.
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
  if (!output_.Create(outputPath)) {
    // Close ignores a stream until streamOpen_ is set, so the one just started has to be released
    // here.
    beCloseStream_(stream_);
    Show("Can not create the file.\n" + outputPath + ": " + output_.CreateError());
    return -1;
  }
  streamOpen_ = true;
  output_.Allocate(bufferSize);
  // The library counts 16-bit samples and the caller counts bytes: 2304 samples make a chunk of
  // 4608 bytes.
  return static_cast<std::int32_t>(samples * 2);
}

std::int32_t WavToMp3::EncodeChunk(const std::int16_t* samples, std::uint32_t byteCount) {
  if (!streamOpen_) return -1;
  output_.Count() = 0;
  if (beEncodeChunk_(stream_, byteCount / 2, samples, output_.Buffer(), &output_.Count()) !=
      BE_ERR_SUCCESSFUL) {
    Show("Could not perform compression");
    return -1;
  }
  // The count is checked before Write, which would otherwise read past the end of the buffer.
  if (!output_.CountFits()) {
    output_.Count() = 0;
    Show("Could not perform compression");
    return -1;
  }
  if (!output_.Write()) return -1;
  return static_cast<std::int32_t>(output_.Count());
}

bool WavToMp3::Close() {
  if (!streamOpen_) return false;
  // The last chunk's count is still in place and must not be taken for flushed bytes.
  output_.Count() = 0;
  // A failed final flush writes nothing and shows nothing, but the file lacks its last frames.
  bool flushed =
      beDeinitStream_(stream_, output_.Buffer(), &output_.Count()) == BE_ERR_SUCCESSFUL &&
      output_.CountFits();
  if (flushed) flushed = output_.Write();
  // The stream and the file are released even when the flush failed; only the result tells the
  // caller.
  beCloseStream_(stream_);
  streamOpen_ = false;
  const bool closed = output_.Close();
  return flushed && closed;
}

std::string WavToMp3::GetVersionText() {
  std::string text = "lame-enc ";
  // Needs just this one function, so the version can be read even when others are missing and Open
  // would fail.
  if (!library_ || !beVersion_) return text;
  BE_VERSION version;
  std::memset(&version, 0, sizeof version);
  beVersion_(&version);
  return text + std::to_string(version.byMajorVersion) + "." +
         std::to_string(version.byMinorVersion);
}

}  // namespace sonnetrix
