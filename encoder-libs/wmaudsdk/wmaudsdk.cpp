// wmaudsdk.so: the writer interface of wmaudsdk.h over libavformat's ASF muxer and libavcodec's
// WMA version 2 encoder.
//
// PCM goes through libswresample (to planar float at the output rate and channel count) into an
// AVAudioFifo, from which the encoder takes frames of exactly frame_size samples (2048); the last
// frame is padded with silence. The ASF muxer writes its header when both formats are known and
// rewrites it with the final sizes at the end, so the output must be a seekable file. Every failed
// write to the file surfaces as WMA_E_WRITE_FAULT: libavformat remembers an I/O error in the
// AVIOContext, and each step below looks at it.
//
// The file is opened when the writer is created but emptied only when both formats have been
// accepted and the header is about to be written: until then a refused writer has destroyed
// nothing. libavformat writes it through an AVIOContext over that descriptor.

#include "wmaudsdk.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "VersionNote.h"

#define WMAUDSDK_EXPORT extern "C" __attribute__((visibility("default")))

// The product version: the libavcodec this library was built with, and our own revision.
SONNETRIX_VERSION_STAMP(LIBAVCODEC_VERSION_MAJOR, LIBAVCODEC_VERSION_MINOR,
                        LIBAVCODEC_VERSION_MICRO, 1);

namespace {

// The output file. Open does not empty an existing file; Empty does, when writing begins.
class OutputFile {
 public:
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens `path` for writing, creating it when there is none. The open does not block (a FIFO
  // without a reader fails at once); the descriptor then blocks as usual.
  bool Open(const std::string& path) {
    constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    fd_ = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
    created_ = fd_ >= 0;
    // An existing name, or a link to a name not there yet (created through it, as any writer
    // would, but not ours to remove by this path).
    if (fd_ < 0 && errno == EEXIST) fd_ = ::open(path.c_str(), kFlags | O_CREAT, 0666);
    if (fd_ < 0) return false;
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) < 0) return false;
    path_ = path;
    return true;
  }
  bool Seekable() const { return ::lseek(fd_, 0, SEEK_CUR) >= 0; }
  // Empties a regular file; anything else (a device) is written as it is.
  bool Empty() {
    struct stat st = {};
    if (::fstat(fd_, &st) != 0) return false;
    return !S_ISREG(st.st_mode) || ::ftruncate(fd_, 0) == 0;
  }
  // Closes the file; false when the system reports an error (a write that failed late).
  bool Close() {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 || errno == EINTR;
  }
  // Closes a file that was never written: one that Open created is removed, as long as the path
  // still names that very file and it is still empty.
  void Discard() {
    struct stat mine = {}, named = {};
    if (created_ && ::fstat(fd_, &mine) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino && named.st_size == 0)
      ::unlink(path_.c_str());
    Close();
  }

  // AVIOContext callbacks; the opaque value is the OutputFile.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
  using WriteBuffer = const uint8_t*;
#else
  using WriteBuffer = uint8_t*;
#endif
  static int Write(void* opaque, WriteBuffer data, int size) {
    const int fd = static_cast<OutputFile*>(opaque)->fd_;
    if (fd < 0) return AVERROR(EBADF);
    for (int done = 0; done < size;) {
      const ssize_t n = ::write(fd, data + done, static_cast<size_t>(size - done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return AVERROR(errno);
      if (n == 0) return AVERROR(EIO);
      done += static_cast<int>(n);
    }
    return size;
  }
  static int64_t Seek(void* opaque, int64_t offset, int whence) {
    const int fd = static_cast<OutputFile*>(opaque)->fd_;
    if (fd < 0) return AVERROR(EBADF);
    if (whence & AVSEEK_SIZE) {
      struct stat st = {};
      return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    }
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
  }

 private:
  int fd_ = -1;
  std::string path_;
  bool created_ = false;  // Open made the file: Discard may remove it
};

// The AVIOContext is ours (over an OutputFile), not one that avio_open made: what it still holds
// is flushed (a write to a closed file fails harmlessly) and it is freed, the file left alone.
struct FormatCloser {
  void operator()(AVFormatContext* format) const {
    if (format->pb) {
      avio_flush(format->pb);
      av_freep(&format->pb->buffer);
      avio_context_free(&format->pb);
    }
    avformat_free_context(format);
  }
};
struct CodecCloser {
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct SwrCloser {
  void operator()(SwrContext* swr) const { swr_free(&swr); }
};
struct FifoCloser {
  void operator()(AVAudioFifo* fifo) const { av_audio_fifo_free(fifo); }
};
struct FrameCloser {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketCloser {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// Planar float samples from libswresample, reused from call to call; grows, never shrinks.
class PlanarBuffer {
 public:
  ~PlanarBuffer() { Free(); }
  bool Reserve(int channels, int samples) {
    if (samples <= capacity_) return true;
    Free();
    if (av_samples_alloc_array_and_samples(&planes_, nullptr, channels, samples, AV_SAMPLE_FMT_FLTP,
                                           0) < 0) {
      planes_ = nullptr;
      return false;
    }
    capacity_ = samples;
    return true;
  }
  uint8_t** planes() const { return planes_; }
  int capacity() const { return capacity_; }

 private:
  void Free() {
    if (planes_) av_freep(&planes_[0]);
    av_freep(&planes_);
    capacity_ = 0;
  }
  uint8_t** planes_ = nullptr;
  int capacity_ = 0;
};

// UTF-16 (with lone U+DC80..U+DCFF standing for raw bytes) to the file system's bytes.
std::optional<std::string> PathBytes(const char16_t* text) {
  std::string out;
  auto put = [&out](char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (const char16_t* p = text; *p; ++p) {
    const char32_t unit = *p;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const char32_t low = p[1];
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      put(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      ++p;
    } else if (unit >= 0xDC80 && unit <= 0xDCFF) {
      out += static_cast<char>(unit - 0xDC00);  // an escaped raw byte
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    } else {
      put(unit);
    }
  }
  return out;
}

struct Writer : IWMAudioWriter {
  enum class State { Configuring, Encoding, Finished, Failed };

  std::atomic<int32_t> references{1};
  State state = State::Configuring;
  WMA_RESULT failure = WMA_S_OK;  // what every call answers once state is Failed

  std::optional<WMA_WAVEFORMATEX> input;
  uint32_t bitrate = 0, outRate = 0, outChannels = 0;
  bool haveOutput = false;

  OutputFile file;       // outlives `format`, whose AVIOContext writes to it
  bool emptied = false;  // the file was emptied for this writer's output
  std::unique_ptr<AVFormatContext, FormatCloser> format;
  std::unique_ptr<AVCodecContext, CodecCloser> codec;
  std::unique_ptr<SwrContext, SwrCloser> swr;
  std::unique_ptr<AVAudioFifo, FifoCloser> fifo;
  std::unique_ptr<AVFrame, FrameCloser> frame;
  std::unique_ptr<AVPacket, PacketCloser> packet;
  AVStream* stream = nullptr;  // owned by `format`
  PlanarBuffer converted;
  int64_t nextPts = 0;
  // Bytes of a sample frame that a WriteSamples call ended inside of; completed by the next call.
  std::vector<uint8_t> partial;

  WMA_RESULT Fail(WMA_RESULT result) {
    state = State::Failed;
    failure = result;
    return result;
  }
  // An error from libavformat while writing: an I/O error of the file is a write fault.
  WMA_RESULT MuxFailure() {
    return Fail(format->pb && format->pb->error < 0 ? WMA_E_WRITE_FAULT : WMA_E_FAIL);
  }
  bool IoFailed() const { return format->pb && format->pb->error < 0; }

  WMA_RESULT Start();
  WMA_RESULT Convert(const uint8_t* pcm, int frames);
  WMA_RESULT EncodeFifo(bool final);
  WMA_RESULT Send(const AVFrame* frame);
  WMA_RESULT Finish();
};

WMA_RESULT Writer::Start() {
  const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_WMAV2);
  if (encoder == nullptr) return Fail(WMA_E_FAIL);
  codec.reset(avcodec_alloc_context3(encoder));
  if (!codec) return Fail(WMA_E_OUTOFMEMORY);
  codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
  codec->sample_rate = static_cast<int>(outRate);
  av_channel_layout_default(&codec->ch_layout, static_cast<int>(outChannels));
  codec->bit_rate = bitrate;
  codec->time_base = AVRational{1, static_cast<int>(outRate)};
  if (format->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // The encoder refuses what it cannot do (a rate above 48 kHz, a bit rate below 24 kbit/s).
  if (avcodec_open2(codec.get(), encoder, nullptr) < 0) return Fail(WMA_E_INVALIDARG);
  if (codec->frame_size <= 0) return Fail(WMA_E_FAIL);

  stream = avformat_new_stream(format.get(), nullptr);
  if (stream == nullptr) return Fail(WMA_E_OUTOFMEMORY);
  if (avcodec_parameters_from_context(stream->codecpar, codec.get()) < 0)
    return Fail(WMA_E_OUTOFMEMORY);
  stream->time_base = codec->time_base;

  AVChannelLayout inLayout{};
  av_channel_layout_default(&inLayout, input->nChannels);
  SwrContext* rawSwr = nullptr;
  const int made = swr_alloc_set_opts2(&rawSwr, &codec->ch_layout, AV_SAMPLE_FMT_FLTP,
                                       codec->sample_rate, &inLayout, AV_SAMPLE_FMT_S16,
                                       static_cast<int>(input->nSamplesPerSec), 0, nullptr);
  av_channel_layout_uninit(&inLayout);
  swr.reset(rawSwr);
  if (made < 0) return Fail(WMA_E_INVALIDARG);
  if (input->nChannels == 1 && outChannels == 2) {
    // libswresample would spread a mono (centre) channel over two at -3 dB each; a mono source is
    // copied to both at its own level instead, as the MP3 and OGG outputs keep it.
    const double both[] = {1.0, 1.0};
    if (swr_set_matrix(swr.get(), both, 1) < 0) return Fail(WMA_E_FAIL);
  }
  if (swr_init(swr.get()) < 0) return Fail(WMA_E_INVALIDARG);

  fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, static_cast<int>(outChannels),
                                 2 * codec->frame_size));
  frame.reset(av_frame_alloc());
  packet.reset(av_packet_alloc());
  if (!fifo || !frame || !packet) return Fail(WMA_E_OUTOFMEMORY);
  frame->nb_samples = codec->frame_size;
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->sample_rate = codec->sample_rate;
  if (av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout) < 0 ||
      av_frame_get_buffer(frame.get(), 0) < 0)
    return Fail(WMA_E_OUTOFMEMORY);
  // The decoder gives no sound for the first frame of a stream (it has nothing to overlap it
  // with): that frame is silence of our own, else every file would lose its first 2048 samples
  // and one shorter than that all of its sound.
  av_samples_set_silence(frame->data, 0, codec->frame_size, static_cast<int>(outChannels),
                         AV_SAMPLE_FMT_FLTP);
  if (av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(frame->data), codec->frame_size) <
      codec->frame_size)
    return Fail(WMA_E_OUTOFMEMORY);

  // Everything that can refuse the formats has accepted them: only now is an existing file emptied.
  if (!file.Empty()) return Fail(WMA_E_WRITE_FAULT);
  emptied = true;
  if (avformat_write_header(format.get(), nullptr) < 0 || IoFailed()) return MuxFailure();
  partial.reserve(input->nBlockAlign);
  state = State::Encoding;
  return WMA_S_OK;
}

// Interleaved 16-bit frames in; whole encoder frames out to the file.
WMA_RESULT Writer::Convert(const uint8_t* pcm, int frames) {
  const int room = swr_get_out_samples(swr.get(), frames);
  if (room < 0) return Fail(WMA_E_FAIL);
  if (room > 0) {
    if (!converted.Reserve(static_cast<int>(outChannels), room)) return Fail(WMA_E_OUTOFMEMORY);
    const uint8_t* in[] = {pcm};
    const int made = swr_convert(swr.get(), converted.planes(), converted.capacity(),
                                 pcm ? in : nullptr, frames);
    if (made < 0) return Fail(WMA_E_FAIL);
    if (made > 0 &&
        av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(converted.planes()), made) < made)
      return Fail(WMA_E_OUTOFMEMORY);
  }
  return EncodeFifo(false);
}

// Encodes every whole frame in the FIFO; with `final`, also the rest, padded with silence.
WMA_RESULT Writer::EncodeFifo(bool final) {
  const int size = codec->frame_size;
  while (av_audio_fifo_size(fifo.get()) >= size || (final && av_audio_fifo_size(fifo.get()) > 0)) {
    if (av_frame_make_writable(frame.get()) < 0) return Fail(WMA_E_OUTOFMEMORY);
    const int got = av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(frame->data), size);
    if (got < 0) return Fail(WMA_E_FAIL);
    if (got < size) {
      av_samples_set_silence(frame->data, got, size - got, static_cast<int>(outChannels),
                             AV_SAMPLE_FMT_FLTP);
    }
    frame->pts = nextPts;
    nextPts += size;
    if (const WMA_RESULT r = Send(frame.get()); WMA_FAILED(r)) return r;
  }
  return WMA_S_OK;
}

// Hands one frame (or, with nullptr, the end of input) to the encoder and writes what comes out.
WMA_RESULT Writer::Send(const AVFrame* toEncode) {
  if (avcodec_send_frame(codec.get(), toEncode) < 0) return Fail(WMA_E_FAIL);
  for (;;) {
    const int received = avcodec_receive_packet(codec.get(), packet.get());
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return WMA_S_OK;
    if (received < 0) return Fail(WMA_E_FAIL);
    av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
    packet->stream_index = stream->index;
    const int written = av_write_frame(format.get(), packet.get());
    av_packet_unref(packet.get());
    if (written < 0 || IoFailed()) return MuxFailure();
  }
}

// Drains resampler and encoder, writes the trailer and closes the file. A partial sample frame
// left over from the last WriteSamples is dropped.
WMA_RESULT Writer::Finish() {
  if (const WMA_RESULT r = Convert(nullptr, 0); WMA_FAILED(r)) return r;
  if (const WMA_RESULT r = EncodeFifo(true); WMA_FAILED(r)) return r;
  // An ASF file without a data packet is refused by some demuxers, and a WMA decoder takes the
  // first packet to prime itself, giving no sound for it: a stream that received no sample, or
  // too few for two frames, is made up to two with silence, so that it decodes to some audio.
  while (nextPts < 2 * codec->frame_size) {
    if (av_frame_make_writable(frame.get()) < 0) return Fail(WMA_E_OUTOFMEMORY);
    av_samples_set_silence(frame->data, 0, codec->frame_size, static_cast<int>(outChannels),
                           AV_SAMPLE_FMT_FLTP);
    frame->pts = nextPts;
    nextPts += codec->frame_size;
    if (const WMA_RESULT r = Send(frame.get()); WMA_FAILED(r)) return r;
  }
  if (const WMA_RESULT r = Send(nullptr); WMA_FAILED(r)) return r;
  if (av_write_trailer(format.get()) < 0 || IoFailed()) return MuxFailure();
  // The close reports an error of its own, not that of the last buffered write: flush and look
  // first.
  avio_flush(format->pb);
  if (IoFailed()) return MuxFailure();
  if (!file.Close()) return Fail(WMA_E_WRITE_FAULT);
  state = State::Finished;
  return WMA_S_OK;
}

Writer* Self(IWMAudioWriter* self) {
  return static_cast<Writer*>(self);
}

// Every entry point turns an allocation failure inside the standard library into a result: no
// exception crosses the C interface.
template <class F>
WMA_RESULT Guard(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return WMA_E_OUTOFMEMORY;
  } catch (...) {
    return WMA_E_FAIL;
  }
}

WMA_RESULT WriterQueryInterface(IWMAudioWriter* self, const void* iid, void** object) {
  if (self == nullptr || object == nullptr) return WMA_E_POINTER;
  *object = nullptr;
  if (iid != nullptr) return WMA_E_NOINTERFACE;
  Self(self)->references.fetch_add(1, std::memory_order_relaxed);
  *object = self;
  return WMA_S_OK;
}

WMA_RESULT WriterAddRef(IWMAudioWriter* self) {
  if (self == nullptr) return WMA_E_POINTER;
  return Self(self)->references.fetch_add(1, std::memory_order_relaxed) + 1;
}

WMA_RESULT WriterRelease(IWMAudioWriter* self) {
  if (self == nullptr) return WMA_E_POINTER;
  Writer* writer = Self(self);
  const int32_t left = writer->references.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left > 0) return left;
  // The last reference: a file that was being written is finished as well as it can be (the
  // caller has no way left to hear of a failure), then every libav object is freed.
  if (writer->state == Writer::State::Encoding) {
    Guard([writer] { return writer->Finish(); });
  } else if (!writer->emptied) {
    writer->file.Discard();  // refused before writing began: an existing file stays as it was
  }
  delete writer;
  return 0;
}

// WMA_LOWEST_INPUT_RATE..WMA_HIGHEST_INPUT_RATE: the rates the resampler converts faithfully to
// the output rate; further out, it fails mid-file.

WMA_RESULT WriterNotImplemented(IWMAudioWriter*) {
  return WMA_E_NOTIMPL;
}

WMA_RESULT WriterSetInputFormat(IWMAudioWriter* self, const WMA_WAVEFORMATEX* format) {
  if (self == nullptr || format == nullptr) return WMA_E_POINTER;
  Writer* writer = Self(self);
  if (writer->state == Writer::State::Failed) return writer->failure;
  if (writer->state != Writer::State::Configuring || writer->input) return WMA_E_UNEXPECTED;
  if (format->wFormatTag != WMA_WAVE_FORMAT_PCM || format->wBitsPerSample != 16 ||
      format->nChannels == 0 || format->nBlockAlign != format->nChannels * 2u)
    return WMA_E_INVALIDARG;
  if (format->nSamplesPerSec < WMA_LOWEST_INPUT_RATE ||
      format->nSamplesPerSec > WMA_HIGHEST_INPUT_RATE)
    return WMA_E_UNSUPPORTED_RATE;
  return Guard([&] {
    writer->input = *format;
    return writer->haveOutput ? writer->Start() : WMA_S_OK;
  });
}

WMA_RESULT WriterSetOutputFormat(IWMAudioWriter* self, uint32_t bitrate, uint32_t sampleRate,
                                 uint32_t channels, uint32_t flags) {
  if (self == nullptr) return WMA_E_POINTER;
  Writer* writer = Self(self);
  if (writer->state == Writer::State::Failed) return writer->failure;
  if (writer->state != Writer::State::Configuring || writer->haveOutput) return WMA_E_UNEXPECTED;
  if (flags != 0 || (channels != 1 && channels != 2) || sampleRate == 0 || sampleRate > INT32_MAX ||
      bitrate == 0 || bitrate > INT32_MAX)
    return WMA_E_INVALIDARG;
  return Guard([&] {
    writer->bitrate = bitrate;
    writer->outRate = sampleRate;
    writer->outChannels = channels;
    writer->haveOutput = true;
    return writer->input ? writer->Start() : WMA_S_OK;
  });
}

WMA_RESULT WriterWriteSamples(IWMAudioWriter* self, const void* pcm, uint32_t bytes) {
  if (self == nullptr) return WMA_E_POINTER;
  Writer* writer = Self(self);
  if (writer->state == Writer::State::Failed) return writer->failure;
  if (writer->state != Writer::State::Encoding) return WMA_E_UNEXPECTED;
  if (bytes == 0) return WMA_S_OK;
  if (pcm == nullptr) return WMA_E_POINTER;
  return Guard([&]() -> WMA_RESULT {
    const uint32_t block = writer->input->nBlockAlign;
    auto* data = static_cast<const uint8_t*>(pcm);
    if (!writer->partial.empty()) {  // complete the frame that the last call ended inside of
      const uint32_t take =
          std::min<uint32_t>(bytes, block - static_cast<uint32_t>(writer->partial.size()));
      writer->partial.insert(writer->partial.end(), data, data + take);
      data += take;
      bytes -= take;
      if (writer->partial.size() < block) return WMA_S_OK;
      if (const WMA_RESULT r = writer->Convert(writer->partial.data(), 1); WMA_FAILED(r)) return r;
      writer->partial.clear();
    }
    // The caller's samples go to the resampler as they are, without a copy.
    const uint32_t frames = bytes / block;
    if (frames > 0) {
      if (const WMA_RESULT r = writer->Convert(data, static_cast<int>(frames)); WMA_FAILED(r))
        return r;
    }
    writer->partial.assign(data + frames * block, data + bytes);
    return WMA_S_OK;
  });
}

WMA_RESULT WriterFlush(IWMAudioWriter* self) {
  if (self == nullptr) return WMA_E_POINTER;
  Writer* writer = Self(self);
  switch (writer->state) {
    case Writer::State::Finished:
      return WMA_S_OK;
    case Writer::State::Failed:
      return writer->failure;
    case Writer::State::Configuring:
      return WMA_E_UNEXPECTED;  // no stream yet: there is nothing to finish
    case Writer::State::Encoding:
      break;
  }
  return Guard([writer] { return writer->Finish(); });
}

constexpr IWMAudioWriterVtbl kWriterFunctions = {
    WriterQueryInterface, WriterAddRef,         WriterRelease,
    WriterNotImplemented, WriterSetInputFormat, WriterSetOutputFormat,
    WriterNotImplemented, WriterWriteSamples,   WriterFlush,
};

}  // namespace

WMAUDSDK_EXPORT WMA_RESULT WMAudioCreateWriter(const char16_t* path, IWMAudioWriter** writer) {
  if (writer == nullptr) return WMA_E_POINTER;
  *writer = nullptr;
  if (path == nullptr) return WMA_E_POINTER;
  return Guard([&]() -> WMA_RESULT {
    const std::optional<std::string> bytes = PathBytes(path);
    if (!bytes || bytes->empty()) return WMA_E_INVALIDARG;

    auto created = std::make_unique<Writer>();
    created->lpVtbl = &kWriterFunctions;
    AVFormatContext* rawFormat = nullptr;
    if (avformat_alloc_output_context2(&rawFormat, nullptr, "asf", nullptr) < 0 || !rawFormat)
      return WMA_E_OUTOFMEMORY;
    created->format.reset(rawFormat);
    // A path that cannot be written fails now; an existing file keeps its bytes until Start.
    if (!created->file.Open(*bytes)) return WMA_E_CANNOT_CREATE;
    // Written out in blocks of this size, as libavformat's own file protocol does; nothing
    // reaches the file before the first block fills (or Finish flushes).
    constexpr int kBufferSize = 256 * 1024;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    if (buffer == nullptr) {
      created->file.Discard();
      return WMA_E_OUTOFMEMORY;
    }
    AVIOContext* io = avio_alloc_context(buffer, kBufferSize, 1, &created->file, nullptr,
                                         OutputFile::Write, OutputFile::Seek);
    if (io == nullptr) {
      av_free(buffer);
      created->file.Discard();
      return WMA_E_OUTOFMEMORY;
    }
    // Without seeking the muxer could not go back to its header for the final sizes.
    io->seekable = created->file.Seekable() ? AVIO_SEEKABLE_NORMAL : 0;
    io->min_packet_size = kBufferSize;
    created->format->pb = io;
    created->format->flush_packets = 0;
    *writer = created.release();
    return WMA_S_OK;
  });
}

// The export must keep exactly the signature the adapter calls it with.
static_assert(std::is_same_v<decltype(&WMAudioCreateWriter), WMAUDIOCREATEWRITER>);
static_assert(sizeof(WMA_WAVEFORMATEX) == 18);
static_assert(offsetof(WMA_WAVEFORMATEX, nAvgBytesPerSec) == 8);
static_assert(offsetof(WMA_WAVEFORMATEX, cbSize) == 16);
