// lame_enc.so: the BladeEnc-style stream interface of lame_enc.h over libmp3lame.
//
// Every stream encodes plain CBR MPEG layer III frames: no Xing/Info frame, no ID3 tag, the four
// header flags as configured. A stream at 44.1 or 48 kHz in stereo or mono is encoded in segments
// on a shared thread pool (Segmenter.h) with the same frames as one lame instance would give; any
// other stream is one lame_global_flags fed on the caller's thread. Streams are reached through
// 32-bit handles (HBE_STREAM is not a pointer) kept in a process-wide table; several threads may
// run streams at once because every dlopen of this file in a process shares one instance.

#include "lame_enc.h"

#include <lame/lame.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <vector>

#include "LameInstance.h"
#include "Mp3Rates.h"
#include "Segmenter.h"

#define LAME_ENC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using lame_enc::IsLayer3Bitrate;
using lame_enc::IsMpegSampleRate;
using lame_enc::LamePtr;
using lame_enc::LameSettings;
using lame_enc::MaxBitrate;
using lame_enc::Segmenter;

struct Stream {
  LamePtr lame;  // a plain stream's encoder; null when `segmenter` owns the encoding
  std::unique_ptr<Segmenter> segmenter;
  int channels = 0;             // input channels: 1 (mono) or 2 (interleaved)
  uint32_t samplesPerCall = 0;  // what beInitStream announced, all channels counted
  uint32_t bufferSize = 0;      // what beInitStream announced; every call's output fits it
  bool flushed = false;         // beDeinitStream has run: no more input
};

// Handle = generation (high 16 bits) | slot index + 1 (low 16 bits). A handle is never 0, and a
// handle kept after beCloseStream stops matching once its slot's generation moves on.
constexpr uint32_t kMaxStreams = 0xFFFF;

struct Slot {
  std::unique_ptr<Stream> stream;
  uint16_t generation = 1;
};

// The table only maps handles to streams; the streams themselves are used without the lock (each
// by one thread at a time, as lame_enc.h requires), so a lookup costs one uncontended lock.
std::mutex g_tableMutex;
std::vector<Slot> g_slots;  // guarded by g_tableMutex; Stream objects never move

// The slot a handle names while its stream is open, or nullptr. Caller holds g_tableMutex.
Slot* OpenSlot(HBE_STREAM handle) {
  const uint32_t index = (handle & 0xFFFFu);
  const uint32_t generation = handle >> 16;
  if (index == 0 || index > g_slots.size()) return nullptr;
  Slot& slot = g_slots[index - 1];
  if (!slot.stream || slot.generation != generation) return nullptr;
  return &slot;
}

Stream* FindStream(HBE_STREAM handle) {
  std::lock_guard lock(g_tableMutex);
  Slot* slot = OpenSlot(handle);
  return slot ? slot->stream.get() : nullptr;
}

// Returns 0 when the table is full.
HBE_STREAM AddStream(std::unique_ptr<Stream> stream) {
  std::lock_guard lock(g_tableMutex);
  auto free = std::find_if(g_slots.begin(), g_slots.end(), [](const Slot& s) { return !s.stream; });
  if (free == g_slots.end()) {
    if (g_slots.size() >= kMaxStreams) return 0;
    free = g_slots.emplace(g_slots.end());
  }
  free->stream = std::move(stream);
  const auto index = static_cast<uint32_t>(free - g_slots.begin());
  return (uint32_t{free->generation} << 16) | (index + 1);
}

std::unique_ptr<Stream> RemoveStream(HBE_STREAM handle) {
  std::lock_guard lock(g_tableMutex);
  Slot* slot = OpenSlot(handle);
  if (!slot) return nullptr;
  slot->generation = static_cast<uint16_t>(slot->generation + 1);
  return std::move(slot->stream);
}

// Input rates lame encodes faithfully: it resamples anything in this range to an MPEG rate
// (measured with tones: frequency, level and length kept, out-of-band tones suppressed). Up to
// 768 kHz covers every rate real recordings use; a rate outside it is a damaged header, and one
// above INT_MAX would even reach lame as a different rate.
constexpr uint32_t kMinInputRate = 1000;
constexpr uint32_t kMaxInputRate = 768000;

// Segment-parallel encoding unless SONNETRIX_LAME_SEGMENTS is "0" (tests and benchmarks compare
// against the single-instance encode).
bool SegmentsEnabled() {
  const char* text = std::getenv("SONNETRIX_LAME_SEGMENTS");
  return text == nullptr || std::string_view(text) != "0";
}

}  // namespace

LAME_ENC_EXPORT BE_ERR beInitStream(BE_CONFIG* config, uint32_t* samples, uint32_t* bufferSize,
                                    HBE_STREAM* stream) {
  if (config == nullptr || samples == nullptr || bufferSize == nullptr || stream == nullptr)
    return BE_ERR_INVALID_FORMAT_PARAMETERS;
  if (config->dwConfig != BE_CONFIG_MP3) return BE_ERR_INVALID_FORMAT;

  const auto& mp3 = config->format.mp3;
  const uint32_t inRate = mp3.dwSampleRate;
  const uint8_t mode = mp3.byMode;
  uint16_t bitrate = mp3.wBitrate;
  if (inRate < kMinInputRate || inRate > kMaxInputRate || mode > BE_MP3_MODE_MONO ||
      !IsLayer3Bitrate(bitrate))
    return BE_ERR_INVALID_FORMAT_PARAMETERS;

  const bool mpegRate = IsMpegSampleRate(inRate);
  // The higher bit rates do not exist at the lower MPEG rates (see MaxBitrate). Given one,
  // libmp3lame would silently take the nearest legal rate; we do the same on purpose, explicitly:
  // the user's bit rate is a ceiling, so the stream gets the highest rate that its sample rate
  // allows (320 at 22050 Hz gives 160, at 11025 Hz 64) rather than a failed conversion. For an
  // input at a non-MPEG rate lame chooses the output rate and, likewise, the nearest legal bit
  // rate.
  if (mpegRate) bitrate = std::min(bitrate, MaxBitrate(inRate));

  // Indexed by BE_MP3_MODE_*.
  constexpr MPEG_mode kLameModes[] = {STEREO, JOINT_STEREO, DUAL_CHANNEL, MONO};
  LameSettings settings;
  settings.channels = mode == BE_MP3_MODE_MONO ? 1 : 2;
  settings.inRate = static_cast<int>(inRate);
  settings.keepRate = mpegRate;
  settings.mode = kLameModes[mode];
  settings.bitrate = bitrate;
  settings.crc = mp3.bCRC != 0;
  settings.copyright = mp3.bCopyright != 0;
  settings.original = mp3.bOriginal != 0;
  settings.privateBit = mp3.bPrivate != 0;

  auto created = std::make_unique<Stream>();
  created->lame = lame_enc::CreateLame(settings);
  lame_global_flags* gf = created->lame.get();
  if (gf == nullptr) return BE_ERR_INVALID_FORMAT_PARAMETERS;
  const int framesize = lame_get_framesize(gf);  // per channel: 1152 (MPEG-1) or 576
  const int outRate = lame_get_out_samplerate(gf);
  if (framesize <= 0 || outRate <= 0) return BE_ERR_INVALID_FORMAT_PARAMETERS;

  created->channels = settings.channels;
  created->samplesPerCall = static_cast<uint32_t>(framesize * settings.channels);
  // lame.h's worst case for one lame_encode_buffer call is 1.25 * samples + 7200 bytes, and a
  // flush never exceeds 7200 bytes. Count all channels (generous) and scale for upsampling, where
  // one call's input becomes more output frames.
  const double upsampling = std::max(1.0, double(outRate) / double(inRate));
  created->bufferSize =
      static_cast<uint32_t>(std::ceil(1.25 * created->samplesPerCall * upsampling) + 7200);
  if (Segmenter::Supports(settings) && SegmentsEnabled()) {
    // Output lags the input by the segments in flight; the buffer holds all of them, so the
    // final call can hand out everything that is left.
    const unsigned inFlight = Segmenter::SegmentsInFlight();
    created->bufferSize = std::max(created->bufferSize, Segmenter::BufferSize(settings, inFlight));
    created->segmenter = std::make_unique<Segmenter>(settings, std::move(created->lame), inFlight);
  }

  const uint32_t perCall = created->samplesPerCall;
  const uint32_t size = created->bufferSize;
  const HBE_STREAM handle = AddStream(std::move(created));
  if (handle == 0) return BE_ERR_NO_MORE_HANDLES;
  *samples = perCall;
  *bufferSize = size;
  *stream = handle;
  return BE_ERR_SUCCESSFUL;
}

// `samples` counts every channel's values. It may be anything from 0 up to the count that
// beInitStream announced; with two channels an odd last value (half a sample frame) is ignored.
LAME_ENC_EXPORT BE_ERR beEncodeChunk(HBE_STREAM stream, uint32_t samples, const int16_t* input,
                                     uint8_t* output, uint32_t* outputBytes) {
  Stream* s = FindStream(stream);
  if (s == nullptr || s->flushed) return BE_ERR_INVALID_HANDLE;
  if (output == nullptr || outputBytes == nullptr || (samples != 0 && input == nullptr))
    return BE_ERR_INVALID_FORMAT_PARAMETERS;
  // More than announced could outgrow the output buffer that the caller sized from bufferSize.
  if (samples > s->samplesPerCall) return BE_ERR_INVALID_FORMAT_PARAMETERS;

  *outputBytes = 0;
  if (samples / s->channels == 0) return BE_ERR_SUCCESSFUL;

  if (s->segmenter) {
    try {
      return s->segmenter->Encode(input, samples / s->channels, output, s->bufferSize, outputBytes);
    } catch (...) {  // out of memory, no thread: nothing may cross the C interface
    }
    return BE_ERR_INVALID_FORMAT_PARAMETERS;
  }

  // lame reads the caller's samples directly (no copy here); its prototypes take non-const
  // pointers but never write through them. The bound passed is the announced buffer size.
  auto* pcm = const_cast<short*>(reinterpret_cast<const short*>(input));
  const int size = static_cast<int>(s->bufferSize);
  const int written =
      s->channels == 1
          ? lame_encode_buffer(s->lame.get(), pcm, pcm, static_cast<int>(samples), output, size)
          : lame_encode_buffer_interleaved(s->lame.get(), pcm, static_cast<int>(samples / 2),
                                           output, size);
  if (written == -1) return BE_ERR_BUFFER_TOO_SMALL;
  // Other negative results (out of memory, psychoacoustic failure) have no code of their own.
  if (written < 0) return BE_ERR_INVALID_FORMAT_PARAMETERS;
  *outputBytes = static_cast<uint32_t>(written);
  return BE_ERR_SUCCESSFUL;
}

// Flushes the last frames (padding the input with silence) into output. A second call places no
// further bytes.
LAME_ENC_EXPORT BE_ERR beDeinitStream(HBE_STREAM stream, uint8_t* output, uint32_t* outputBytes) {
  Stream* s = FindStream(stream);
  if (s == nullptr) return BE_ERR_INVALID_HANDLE;
  if (output == nullptr || outputBytes == nullptr) return BE_ERR_INVALID_FORMAT_PARAMETERS;
  *outputBytes = 0;
  if (s->flushed) return BE_ERR_SUCCESSFUL;
  if (s->segmenter) {
    BE_ERR result = BE_ERR_INVALID_FORMAT_PARAMETERS;
    try {
      result = s->segmenter->Finish(output, s->bufferSize, outputBytes);
    } catch (...) {
    }
    if (result == BE_ERR_SUCCESSFUL) s->flushed = true;
    return result;
  }
  const int written = lame_encode_flush(s->lame.get(), output, static_cast<int>(s->bufferSize));
  if (written == -1) return BE_ERR_BUFFER_TOO_SMALL;
  if (written < 0) return BE_ERR_INVALID_FORMAT_PARAMETERS;
  s->flushed = true;
  *outputBytes = static_cast<uint32_t>(written);
  return BE_ERR_SUCCESSFUL;
}

LAME_ENC_EXPORT BE_ERR beCloseStream(HBE_STREAM stream) {
  std::unique_ptr<Stream> removed = RemoveStream(stream);
  if (!removed) return BE_ERR_INVALID_HANDLE;
  // lame_close runs here, outside the table lock; a segmented stream first cancels its segments
  // and, if it is the last stream, stops the pool's threads.
  return BE_ERR_SUCCESSFUL;
}

LAME_ENC_EXPORT void beVersion(BE_VERSION* version) {
  if (version == nullptr) return;
  std::memset(version, 0, sizeof *version);
  version->byDLLMajorVersion = 1;
  version->byDLLMinorVersion = 0;
  lame_version_t engine{};
  get_lame_version_numerical(&engine);
  version->byMajorVersion = static_cast<uint8_t>(engine.major);
  version->byMinorVersion = static_cast<uint8_t>(engine.minor);
  // Release date of this library (not of libmp3lame).
  version->byDay = 17;
  version->byMonth = 12;
  version->wYear = 2026;
  constexpr char kHomepage[] = "https://lame.sourceforge.io/";
  static_assert(sizeof kHomepage <= sizeof version->zHomepage);
  std::memcpy(version->zHomepage, kHomepage, sizeof kHomepage);
}

// The exported functions must keep exactly the signatures the adapters call them with.
static_assert(std::is_same_v<decltype(&beInitStream), BEINITSTREAM>);
static_assert(std::is_same_v<decltype(&beEncodeChunk), BEENCODECHUNK>);
static_assert(std::is_same_v<decltype(&beDeinitStream), BEDEINITSTREAM>);
static_assert(std::is_same_v<decltype(&beCloseStream), BECLOSESTREAM>);
static_assert(std::is_same_v<decltype(&beVersion), BEVERSION>);
static_assert(sizeof(short) == sizeof(int16_t));
