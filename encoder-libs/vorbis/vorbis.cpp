// vorbis.so: the stream interface of vorbis.h over libvorbisenc and libogg.
//
// Every stream is one libvorbis encoder in quality (VBR) mode, set up exactly as the oggenc
// command sets it up for the same quality, and one Ogg logical stream. Streams are reached through
// 32-bit handles (HVB_STREAM is not a pointer) kept in a process-wide table; several threads may
// run streams at once because every dlopen of this file in a process shares one instance.
//
// The library needs no C++ runtime (no operator new, exceptions or standard-library objects with
// out-of-line parts): memory comes from malloc, the lock is a pthread mutex. Loading it costs a
// host its own few pages and libvorbis, never a second copy of libstdc++ and its start-up.

#include "vorbis.h"

#include "Encoder.h"
#include "Memory.h"
#include "Segmenter.h"
#include "Serial.h"

#include <ogg/ogg.h>
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#define VORBIS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using vorbis_lib::Bytes;
using vorbis_lib::Encoder;

// Frames (samples per channel) per vbEncWrite: what oggenc reads per step, and small enough that
// the caller's buffers stay in the tens of kilobytes.
constexpr uint32_t kFramesPerCall = 1024;

// Streams being opened or open in the process, counted from their creation to their end; a
// stream that is not the only one is encoded solo (see vbEncOpen). Several may open at once.
std::atomic<uint32_t> g_streams{0};

struct Stream {
  Stream() : alone(g_streams.fetch_add(1, std::memory_order_relaxed) == 0) {}
  ~Stream() {
    vorbis_lib::Delete(segmenter);
    g_streams.fetch_sub(1, std::memory_order_relaxed);
  }
  bool alone;  // no other stream was open or being opened when this one was created
  Encoder encoder;
  vorbis_lib::Segmenter* segmenter = nullptr;  // owned; set when the stream is encoded in segments
  int channels = 0;
  uint32_t samplesPerCall = 0;  // what vbEncOpen announced, all channels counted
  uint32_t bufferSize = 0;      // what vbEncOpen announced; no call places more
  Bytes headers;                // the header pages, until a call delivers them
  bool serialSettled = false;
  bool broken = false;  // pages were lost to a too-small buffer: the file cannot be completed
};

// Streams live in malloc'd storage (see the file comment); StreamPtr owns one.
struct StreamDeleter {
  void operator()(Stream* s) const {
    s->~Stream();
    std::free(s);
  }
};
using StreamPtr = std::unique_ptr<Stream, StreamDeleter>;

StreamPtr NewStream() {
  void* memory = std::malloc(sizeof(Stream));
  return StreamPtr(memory ? new (memory) Stream : nullptr);
}

// Handle = generation (high 16 bits) | slot index + 1 (low 16 bits). A handle is never 0, and a
// handle kept after vbEncClose stops matching once its slot's generation moves on.
constexpr uint32_t kMaxStreams = 0xFFFF;

struct Slot {
  Stream* stream;  // owned; null when the slot is free
  uint16_t generation;
};

// The table only maps handles to streams; the streams themselves are used without the lock (each
// by one thread at a time, as vorbis.h requires), so a lookup costs one uncontended lock.
pthread_mutex_t g_tableMutex = PTHREAD_MUTEX_INITIALIZER;
Slot* g_slots = nullptr;  // guarded by g_tableMutex, g_slotCount entries; Stream objects never move
uint32_t g_slotCount = 0;

class TableLock {
 public:
  TableLock() { pthread_mutex_lock(&g_tableMutex); }
  ~TableLock() { pthread_mutex_unlock(&g_tableMutex); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
};

// The slot a handle names while its stream is open, or nullptr. Caller holds g_tableMutex.
Slot* OpenSlot(HVB_STREAM handle) {
  const uint32_t index = (handle & 0xFFFFu);
  const uint32_t generation = handle >> 16;
  if (index == 0 || index > g_slotCount) return nullptr;
  Slot& slot = g_slots[index - 1];
  if (!slot.stream || slot.generation != generation) return nullptr;
  return &slot;
}

Stream* FindStream(HVB_STREAM handle) {
  TableLock lock;
  Slot* slot = OpenSlot(handle);
  return slot ? slot->stream : nullptr;
}

// Takes the stream over; returns 0 (and releases the stream) when the table is full.
HVB_STREAM AddStream(StreamPtr stream) {
  TableLock lock;
  Slot* free =
      std::find_if(g_slots, g_slots + g_slotCount, [](const Slot& s) { return !s.stream; });
  if (free == g_slots + g_slotCount) {
    if (g_slotCount >= kMaxStreams) return 0;
    const uint32_t count = std::min(kMaxStreams, std::max<uint32_t>(8, 2 * g_slotCount));
    void* grown = std::realloc(g_slots, count * sizeof(Slot));
    if (grown == nullptr) return 0;
    g_slots = static_cast<Slot*>(grown);
    for (uint32_t i = g_slotCount; i < count; ++i) g_slots[i] = Slot{nullptr, 1};
    free = g_slots + g_slotCount;
    g_slotCount = count;
  }
  free->stream = stream.release();
  const auto index = static_cast<uint32_t>(free - g_slots);
  return (uint32_t{free->generation} << 16) | (index + 1);
}

StreamPtr RemoveStream(HVB_STREAM handle) {
  TableLock lock;
  Slot* slot = OpenSlot(handle);
  if (!slot) return nullptr;
  slot->generation = static_cast<uint16_t>(slot->generation + 1);
  return StreamPtr(std::exchange(slot->stream, nullptr));
}

// The slot table itself goes when the library is unloaded; streams still open then (a host that
// never closed them) go with it. The lock orders this after the last close, which may have come
// from another thread (the loader's own lock does too, but is invisible to ThreadSanitizer).
[[gnu::destructor]] void ReleaseTable() {
  TableLock lock;
  for (uint32_t i = 0; i < g_slotCount; ++i) {
    if (g_slots[i].stream) StreamDeleter{}(g_slots[i].stream);
  }
  std::free(g_slots);
  g_slots = nullptr;
  g_slotCount = 0;
}

// Copies into the caller's buffer and refuses, rather than overruns, what does not fit.
class Sink {
 public:
  Sink(uint8_t* out, uint32_t capacity) : out_(out), capacity_(capacity) {}
  bool Append(const void* data, size_t size) {
    if (overflow_ || size > capacity_ - used_) {
      overflow_ = true;
      return false;
    }
    if (size) std::memcpy(out_ + used_, data, size);
    used_ += static_cast<uint32_t>(size);
    return true;
  }
  bool Append(const ogg_page& page) {
    return Append(page.header, static_cast<size_t>(page.header_len)) &&
           Append(page.body, static_cast<size_t>(page.body_len));
  }
  bool overflow() const { return overflow_; }
  uint32_t used() const { return used_; }

 private:
  uint8_t* out_;
  uint32_t capacity_;
  uint32_t used_ = 0;
  bool overflow_ = false;
};

// The most bytes one vbEncWrite or vbEncClose can place, for a stream whose header pages take
// `headerBytes`. Vorbis has no hard packet size limit, so the audio term is a ceiling far above
// anything libvorbis produces: 32 bits per sample value, twice the PCM it encodes, where full-scale
// noise at the highest quality takes about 6. Whatever would still exceed the bound is refused by
// Sink, so a caller's buffer is never overrun.
uint32_t OutputBound(vorbis_info& info, uint32_t headerBytes) {
  const uint64_t longBlock = static_cast<uint64_t>(vorbis_info_blocksize(&info, 1));
  const uint64_t shortBlock = static_cast<uint64_t>(vorbis_info_blocksize(&info, 0));
  const uint64_t channels = static_cast<uint64_t>(info.channels);
  // The frames whose packets one call can complete: its own, what the analysis buffer held back
  // (under two long blocks) and, at the end, the three long blocks of padding libvorbis adds.
  const uint64_t frames = kFramesPerCall + 5 * longBlock;
  const uint64_t packetBytes = frames * channels * 4;
  const uint64_t packets = frames / std::max<uint64_t>(shortBlock / 2, 1) + 2;
  // libogg holds packets back until a page is worth writing: fewer than 255 lacing values.
  const uint64_t carried = 254 * 255;
  const uint64_t body = carried + packetBytes;
  const uint64_t lacing = body / 255 + packets + 1;
  // A page goes out when it has 255 lacing values or more than 4096 bytes, or at the end.
  const uint64_t pages = lacing / 255 + body / 4096 + 2;
  const uint64_t bound = headerBytes + body + lacing + pages * 27;
  return static_cast<uint32_t>(std::min<uint64_t>(bound, UINT32_MAX));
}

// Moves every finished packet from the analysis into the Ogg stream. False when libvorbis or
// libogg failed (out of memory): the stream has lost audio and cannot be completed.
bool DrainPackets(Encoder& e) {
  while (vorbis_analysis_blockout(&e.dsp_, &e.block_) == 1) {
    if (vorbis_analysis(&e.block_, nullptr) != 0 || vorbis_bitrate_addblock(&e.block_) != 0)
      return false;
    ogg_packet packet;
    while (vorbis_bitrate_flushpacket(&e.dsp_, &packet) == 1) {
      if (ogg_stream_packetin(&e.ogg_, &packet) != 0) return false;
    }
  }
  return true;
}

// Gives the stream its serial number (see Serial.h), once, before any page leaves. The header
// pages, made with 0, get the number and their checksums again.
void SettleSerial(Stream& s, const int16_t* samples, uint32_t count) {
  if (s.serialSettled) return;
  s.serialSettled = true;
  vorbis_lib::SerialHash hash;
  hash.Mix(s.headers.data(), s.headers.size());
  if (samples != nullptr) hash.Mix(samples, size_t{count} * 2);
  const uint32_t serial = hash.Serial();
  s.encoder.ogg_.serialno = static_cast<long>(serial);
  uint8_t* data = s.headers.data();
  size_t at = 0;
  while (at + 27 <= s.headers.size() && std::memcmp(data + at, "OggS", 4) == 0) {
    ogg_page page;
    const size_t segments = data[at + 26];
    page.header = data + at;
    page.header_len = static_cast<long>(27 + segments);
    size_t body = 0;
    for (size_t i = 0; i < segments && at + 27 + i < s.headers.size(); ++i)
      body += data[at + 27 + i];
    page.body = data + at + 27 + segments;
    page.body_len = static_cast<long>(body);
    if (at + 27 + segments + body > s.headers.size()) break;
    for (int i = 0; i < 4; ++i) data[at + 14 + i] = static_cast<uint8_t>(serial >> (8 * i));
    ogg_page_checksum_set(&page);
    at += 27 + segments + body;
  }
}

// Delivers pending headers and every page that is ready (all of them when `end`).
VB_ERR Deliver(Stream& s, bool end, uint8_t* output, uint32_t* outputBytes) {
  Sink sink(output, s.bufferSize);
  sink.Append(s.headers.data(), s.headers.size());
  ogg_page page;
  while (!sink.overflow() && ogg_stream_pageout(&s.encoder.ogg_, &page) > 0) sink.Append(page);
  while (end && !sink.overflow() && ogg_stream_flush(&s.encoder.ogg_, &page) > 0) sink.Append(page);
  if (sink.overflow()) {
    s.broken = true;
    return VB_ERR_BUFFER_TOO_SMALL;
  }
  s.headers.Release();
  *outputBytes = sink.used();
  return VB_ERR_SUCCESSFUL;
}

}  // namespace

VORBIS_EXPORT VB_ERR vbEncOpen(const VbEncConfig* config, const VbEncTags* tags, uint32_t* samples,
                               uint32_t* bufferSize, HVB_STREAM* stream) {
  if (config == nullptr || samples == nullptr || bufferSize == nullptr || stream == nullptr)
    return VB_ERR_INVALID_FORMAT_PARAMETERS;
  if (config->dwConfig != VB_CONFIG_VORBIS || config->dwVersion != VB_CONFIG_VERSION ||
      config->dwStructSize < offsetof(VbEncConfig, reserved))
    return VB_ERR_INVALID_FORMAT;
  const uint32_t channels = config->dwChannels;
  const uint32_t rate = config->dwSampleRate;
  const float quality = config->fQuality;
  if ((channels != 1 && channels != 2) || rate == 0 || rate > INT32_MAX ||
      !std::isfinite(quality) || quality < -0.1f || quality > 1.0f)
    return VB_ERR_INVALID_FORMAT_PARAMETERS;

  StreamPtr created = NewStream();
  if (!created) return VB_ERR_NO_MORE_HANDLES;
  Encoder& e = created->encoder;
  // The serial number tells logical streams apart when files are chained. It is settled with the
  // first audio (SettleSerial), from the headers and that audio, so that one source converts to the
  // same bytes every time while different sources get different numbers; until then the header
  // pages carry 0.
  const int serial = 0;
  // The quality goes to libvorbisenc as given: oggenc's "-q N" passes N / 10 the same way.
  // libvorbisenc has a mode for every channel count and quality let through above, but not for
  // every rate (none above 200 kHz).
  bool noMode = false;
  if (!e.Setup(static_cast<int>(channels), static_cast<long>(rate), quality, serial, &noMode))
    return noMode ? VB_ERR_UNSUPPORTED_SAMPLE_RATE : VB_ERR_INVALID_FORMAT_PARAMETERS;

  // Fields beyond the caller's dwStructSize are not read.
  auto has = [tags](size_t end) { return tags != nullptr && tags->dwStructSize >= end; };
  const struct {
    size_t offset;
    const char* name;
  } kTexts[] = {{offsetof(VbEncTags, pszTitle), "TITLE"},
                {offsetof(VbEncTags, pszArtist), "ARTIST"},
                {offsetof(VbEncTags, pszAlbum), "ALBUM"},
                {offsetof(VbEncTags, pszComment), "COMMENT"}};
  for (const auto& text : kTexts) {
    if (!has(text.offset + sizeof(const char*))) continue;
    const char* value;
    std::memcpy(&value, reinterpret_cast<const uint8_t*>(tags) + text.offset, sizeof value);
    if (value != nullptr) vorbis_comment_add_tag(&e.comment_, text.name, value);
  }

  // The three header packets get pages of their own, as the format asks: they are flushed now and
  // handed over with the first bytes of audio.
  ogg_packet ident, comments, codebooks;
  if (vorbis_analysis_headerout(&e.dsp_, &e.comment_, &ident, &comments, &codebooks) != 0)
    return VB_ERR_ENCODER;
  if (ogg_stream_packetin(&e.ogg_, &ident) != 0 || ogg_stream_packetin(&e.ogg_, &comments) != 0 ||
      ogg_stream_packetin(&e.ogg_, &codebooks) != 0)
    return VB_ERR_ENCODER;
  ogg_page page;
  while (ogg_stream_flush(&e.ogg_, &page) > 0) {
    if (!created->headers.Append(page.header, static_cast<size_t>(page.header_len)) ||
        !created->headers.Append(page.body, static_cast<size_t>(page.body_len)))
      return VB_ERR_ENCODER;
  }
  const vorbis_lib::Settings settings{static_cast<int>(channels), static_cast<long>(rate), quality};
  if (vorbis_lib::Segmenter::Supports(settings) && vorbis_lib::Segmenter::Enabled()) {
    // The segmenter writes the same header pages itself, and the same serial number.
    const ogg_packet headers[3] = {ident, comments, codebooks};
    vorbis_lib::SerialHash serial;
    serial.Mix(created->headers.data(), created->headers.size());
    // A stream opened beside others (files converted at once) finds the cores busy: it is encoded
    // on one instance, which gives the same bytes without the segments' overlap.
    const bool solo = !vorbis_lib::Segmenter::Forced() && !created->alone;
    created->segmenter = vorbis_lib::Segmenter::Create(
        settings, headers, serial, vorbis_lib::Segmenter::SegmentsInFlight(), solo);
    if (created->segmenter == nullptr) return VB_ERR_ENCODER;
    created->headers.Release();
  }

  created->channels = static_cast<int>(channels);
  created->samplesPerCall = kFramesPerCall * channels;
  created->bufferSize = OutputBound(e.info_, static_cast<uint32_t>(created->headers.size()));
  if (created->segmenter != nullptr) {
    created->bufferSize = std::max(created->bufferSize, created->segmenter->BufferSize());
    e.ReleaseAnalysis();  // the segmenter's instances encode; the headers were copied
  }

  const uint32_t perCall = created->samplesPerCall;
  const uint32_t size = created->bufferSize;
  const HVB_STREAM handle = AddStream(std::move(created));
  if (handle == 0) return VB_ERR_NO_MORE_HANDLES;
  *samples = perCall;
  *bufferSize = size;
  *stream = handle;
  return VB_ERR_SUCCESSFUL;
}

VORBIS_EXPORT VB_ERR vbEncWrite(HVB_STREAM stream, uint32_t samples, const int16_t* input,
                                uint8_t* output, uint32_t* outputBytes) {
  Stream* s = FindStream(stream);
  if (s == nullptr) return VB_ERR_INVALID_HANDLE;
  if (output == nullptr || outputBytes == nullptr || (samples != 0 && input == nullptr))
    return VB_ERR_INVALID_FORMAT_PARAMETERS;
  // More than announced could outgrow the output buffer that the caller sized from bufferSize.
  if (samples > s->samplesPerCall) return VB_ERR_INVALID_FORMAT_PARAMETERS;
  *outputBytes = 0;
  if (s->broken) return VB_ERR_ENCODER;

  if (s->segmenter != nullptr) {
    const VB_ERR result = s->segmenter->Write(input, samples / static_cast<uint32_t>(s->channels),
                                              output, s->bufferSize, outputBytes);
    if (result != VB_ERR_SUCCESSFUL) s->broken = true;
    return result;
  }
  Encoder& e = s->encoder;
  SettleSerial(*s, input, samples);
  const int frames = static_cast<int>(samples / static_cast<uint32_t>(s->channels));
  if (frames > 0) {
    float** planes = vorbis_analysis_buffer(&e.dsp_, frames);
    if (s->channels == 1) {
      for (int i = 0; i < frames; ++i) planes[0][i] = input[i] * (1.0f / 32768.0f);
    } else {
      float* left = planes[0];
      float* right = planes[1];
      for (int i = 0; i < frames; ++i) {
        left[i] = input[2 * i] * (1.0f / 32768.0f);
        right[i] = input[2 * i + 1] * (1.0f / 32768.0f);
      }
    }
    if (vorbis_analysis_wrote(&e.dsp_, frames) != 0 || !DrainPackets(e)) {
      s->broken = true;
      return VB_ERR_ENCODER;
    }
  }
  return Deliver(*s, false, output, outputBytes);
}

VORBIS_EXPORT VB_ERR vbEncClose(HVB_STREAM stream, uint8_t* output, uint32_t* outputBytes) {
  StreamPtr s = RemoveStream(stream);
  if (!s) return VB_ERR_INVALID_HANDLE;
  if (output == nullptr || outputBytes == nullptr) return VB_ERR_INVALID_FORMAT_PARAMETERS;
  *outputBytes = 0;
  if (s->broken) return VB_ERR_ENCODER;
  if (s->segmenter != nullptr) return s->segmenter->Finish(output, s->bufferSize, outputBytes);
  SettleSerial(*s, nullptr, 0);  // a stream without audio
  // End of stream: libvorbis marks the last packet, and the last page follows it.
  if (vorbis_analysis_wrote(&s->encoder.dsp_, 0) != 0 || !DrainPackets(s->encoder))
    return VB_ERR_ENCODER;
  return Deliver(*s, true, output, outputBytes);
}  // the encoder is released here, outside the table lock

VORBIS_EXPORT uint32_t vbVersion(void) {
  return (1u << 8) | 0u;
}

// The exported functions must keep exactly the signatures the adapters call them with.
static_assert(std::is_same_v<decltype(&vbEncOpen), VBENCOPEN>);
static_assert(std::is_same_v<decltype(&vbEncWrite), VBENCWRITE>);
static_assert(std::is_same_v<decltype(&vbEncClose), VBENCCLOSE>);
static_assert(std::is_same_v<decltype(&vbVersion), VBVERSION>);
static_assert(sizeof(VbEncConfig) == VB_CONFIG_SIZE);
static_assert(offsetof(VbEncConfig, dwChannels) == 12 && offsetof(VbEncConfig, dwSampleRate) == 16);
static_assert(offsetof(VbEncConfig, dwVersion) == 32 && offsetof(VbEncConfig, fQuality) == 36);
static_assert(sizeof(void*) != 4 ||
              (sizeof(VbEncTags) == 56 && offsetof(VbEncTags, pszTitle) == 20 &&
               offsetof(VbEncTags, dwFixed1) == 36));
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);
