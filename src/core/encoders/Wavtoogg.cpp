/*
 * Drives the Ogg Vorbis library through function pointers and passes what it encodes to an
 * EncodedOutput. Open describes the input and the tags, starts the stream, creates the file and
 * sizes the buffer as the library asks. EncodeChunk and Close then reuse that one buffer, writing
 * it out after each library call. streamOpen_ is set only when stream and file both exist, and the
 * two methods refuse without it.
 */
#include "encoders/Wavtoogg.h"

#include <cstring>
#include <memory>

#include "platform/Messages.h"

namespace sonnetrix {

namespace {

constexpr const char* kCaption = "vorbis";

void Show(const std::string& text) {
  Messages().MessageBox(text, kCaption);
}

}  // namespace

WavToOgg::WavToOgg(const std::string& libraryDir)
    : library_("vorbis", libraryDir, kCaption), output_(kCaption) {
  // Resolved in this order; the first missing one is reported and the rest are not looked up.
  library_&& library_.Resolve(vbVersion_, "vbVersion") &&
      library_.Resolve(vbEncOpen_, "vbEncOpen") && library_.Resolve(vbEncWrite_, "vbEncWrite") &&
      library_.Resolve(vbEncClose_, "vbEncClose");
}

WavToOgg::~WavToOgg() {
  stream_ = 0;
  vbVersion_ = nullptr;
  vbEncOpen_ = nullptr;
  vbEncWrite_ = nullptr;
  vbEncClose_ = nullptr;
  library_.Unload();
}

// vbVersion_ counts although nothing calls it, so a library that lacks it is refused as a whole.
bool WavToOgg::Usable() const {
  return library_ && vbVersion_ && vbEncOpen_ && vbEncWrite_ && vbEncClose_;
}

std::int32_t WavToOgg::Open(const std::string& outputPath, std::uint32_t sampleRate,
                            std::uint32_t channels, float quality) {
  if (!Usable()) return -1;

  VbEncConfig config;
  // Zeroing first gives every field not set below a defined value.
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
  // This code is picked out before the general failure so that the message can name the rate. In
  // both cases no stream was opened, so there is nothing to release.
  if (opened == VB_ERR_UNSUPPORTED_SAMPLE_RATE) {
    Show("Failed to open the encoding stream.\nThe sample rate of " + std::to_string(sampleRate) +
         " Hz is not supported.");
    return -1;
  }
  if (opened != VB_ERR_SUCCESSFUL) {
    Show("Failed to open the encoding stream.");
    return -1;
  }
  if (!output_.Create(outputPath)) {
    // The library releases a stream only through vbEncClose, which needs room for its output.
    auto scratch = std::make_unique_for_overwrite<std::uint8_t[]>(bufferSize);
    std::uint32_t discarded = 0;
    // The bytes of this closing call are dropped, as there is no file to take them.
    vbEncClose_(stream_, scratch.get(), &discarded);
    Show("Can not create the file.\n" + outputPath + ": " + output_.CreateError());
    return -1;
  }
  // Set last, so that after a failed Open neither EncodeChunk nor Close touches a stream.
  streamOpen_ = true;
  output_.Allocate(bufferSize);
  // Samples are 16-bit, so the byte size is twice the count: 4096 samples make 8192 bytes.
  return static_cast<std::int32_t>(samples * 2);
}

bool WavToOgg::EncodeChunk(const std::int16_t* samples, std::uint32_t byteCount) {
  if (!streamOpen_) return false;
  // Cleared so that a count left by the previous chunk cannot be written again.
  output_.Count() = 0;
  // A library that claims more bytes than the buffer holds has overrun it or is lying: either way
  // its output cannot be trusted.
  if (vbEncWrite_(stream_, byteCount / 2, samples, output_.Buffer(), &output_.Count()) !=
          VB_ERR_SUCCESSFUL ||
      !output_.CountFits()) {
    Show("Failed to encode the data.");
    return false;
  }
  return output_.Write();
}

bool WavToOgg::Close() {
  if (!streamOpen_) return false;
  output_.Count() = 0;
  // One call both flushes and releases the stream, which is why no separate release follows as in
  // the MP3 adapter.
  const bool flushed =
      vbEncClose_(stream_, output_.Buffer(), &output_.Count()) == VB_ERR_SUCCESSFUL &&
      output_.CountFits();
  if (flushed) {
    // The result can be ignored here: a failed write is remembered by output_, and its Close below
    // then returns false.
    output_.Write();
  } else {
    Show("Failed to close the encoder stream.");
  }
  streamOpen_ = false;
  const bool closed = output_.Close();
  return flushed && closed;
}

}  // namespace sonnetrix
