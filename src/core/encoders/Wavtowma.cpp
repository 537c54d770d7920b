/*
 * Hands PCM samples to a WMA writer object that creates and writes the file itself, so no output
 * buffer is kept here. Open turns the path into UTF-16, creates the writer and sets its input
 * format before its output format; a refusal at either step releases the writer again. writer_ is
 * the only state between calls: non-null means a file is in progress. Close gives it up once the
 * flush succeeds, and the destructor deals with one still held.
 */
#include "encoders/Wavtowma.h"

#include <cstring>

#include "platform/Messages.h"

namespace sonnetrix {

namespace {

constexpr const char* kCaption = "WMA Audio SDK";
constexpr std::int32_t kChunkBytes = 16384;

void Show(const std::string& text) {
  Messages().MessageBox(text, kCaption);
}

// Length of the well-formed UTF-8 sequence at `at` and its code point; 0 when there is none.
std::size_t DecodeUtf8(const std::string& text, std::size_t at, char32_t& code) {
  // Read as unsigned, since a plain char may be negative and would fail the range tests below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Checked before any following byte is read, so a sequence cut off by the end of the text is
  // rejected.
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
    // Each following byte adds six bits: C3 A9 starts as 03 and becomes E9, the letter é.
    code = (code << 6) | (next & 0x3F);
  }
  return length;
}

}  // namespace

std::u16string PathToUtf16(const std::string& path) {
  std::u16string out;
  // Enough for any input: a sequence of one to three bytes gives one unit, four bytes give two,
  // and a stray byte gives one.
  out.reserve(path.size());
  for (std::size_t at = 0; at < path.size();) {
    char32_t code = 0;
    const std::size_t length = DecodeUtf8(path, at, code);
    if (length == 0) {
      // Only bytes from 80 up can fail to decode, so FF becomes U+DCFF. These values cannot clash
      // with real text, because the decoder refuses encoded surrogates.
      out += static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(path[at]));
      ++at;
      continue;
    }
    // Code points above U+FFFF need a surrogate pair: U+1F600 less 10000 is F600, whose top ten
    // bits give D83D and low ten bits DE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (code >> 10));
      out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
    at += length;
  }
  return out;
}

WavToWma::WavToWma(const std::string& libraryDir) : library_("wmaudsdk", libraryDir, kCaption) {
  if (library_) library_.Resolve(createWriter_, "WMAudioCreateWriter");
}

WavToWma::~WavToWma() {
  // The writer is released before the library that holds its code goes away.
  if (writer_) {
    writer_->lpVtbl->Flush(writer_);
    writer_->lpVtbl->Release(writer_);
    writer_ = nullptr;
  }
  createWriter_ = nullptr;
  library_.Unload();
}

std::int32_t WavToWma::Open(const std::string& outputPath, std::uint32_t sampleRate,
                            std::uint32_t channels, std::uint32_t bitrate) {
  if (!library_ || !createWriter_) return -1;

  WMA_WAVEFORMATEX format;
  std::memset(&format, 0, sizeof format);
  format.wFormatTag = WMA_WAVE_FORMAT_PCM;
  format.nChannels = static_cast<std::uint16_t>(channels);
  format.nSamplesPerSec = sampleRate;
  format.wBitsPerSample = 16;
  // Bytes per sample frame: 16 bits make 2 bytes, so stereo gives 4, and at 44100 Hz the line
  // below comes to 176400 bytes per second.
  format.nBlockAlign = static_cast<std::uint16_t>(channels * ((16 + 7) / 8));
  format.nAvgBytesPerSec = format.nBlockAlign * sampleRate;
  format.cbSize = 0;

  const std::u16string path = PathToUtf16(outputPath);
  // Success with a null writer is treated as a failure too, since everything after this calls
  // through the pointer.
  if (WMA_FAILED(createWriter_(path.c_str(), &writer_)) || writer_ == nullptr) {
    writer_ = nullptr;
    Show("Failed to Create Audio Writer");
    return -1;
  }
  // The release of a refused writer leaves an existing file as it was.
  auto refuse = [this](const std::string& message) {
    writer_->lpVtbl->Release(writer_);
    writer_ = nullptr;
    Show(message);
    return -1;
  };
  const WMA_RESULT input = writer_->lpVtbl->SetInputFormat(writer_, &format);
  if (input == WMA_E_UNSUPPORTED_RATE) {
    return refuse("Failed to Set Input Format\nThe sample rate of " + std::to_string(sampleRate) +
                  " Hz is not supported (" + std::to_string(WMA_LOWEST_INPUT_RATE) + " to " +
                  std::to_string(WMA_HIGHEST_INPUT_RATE) + " Hz).");
  }
  if (WMA_FAILED(input)) return refuse("Failed to Set Input Format");
  if (WMA_FAILED(writer_->lpVtbl->SetOutputFormat(writer_, bitrate, 44100, 2, 0)))
    return refuse("Failed to Set Output Format");
  return kChunkBytes;
}

bool WavToWma::EncodeChunk(const std::int16_t* samples, std::uint32_t byteCount) {
  // Tested before the writer, so an empty chunk succeeds even when no file is open.
  if (byteCount == 0) return true;
  if (!writer_) return false;
  return WMA_SUCCEEDED(writer_->lpVtbl->WriteSamples(writer_, samples, byteCount));
}

bool WavToWma::Close() {
  // Nothing held means nothing left to flush, so a second Close after a successful one also
  // returns true.
  if (!writer_) return true;
  if (WMA_FAILED(writer_->lpVtbl->Flush(writer_))) return false;
  writer_->lpVtbl->Release(writer_);
  writer_ = nullptr;
  return true;
}

}  // namespace sonnetrix
