#include "support/Decode.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <numbers>
#include <optional>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/samplefmt.h>
}

namespace sonnetrix::test {
namespace {

struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;

std::string AvError(std::string_view what, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

// Sample `i` of channel `ch` of a frame in any of libavutil's sample formats, as -1..1.
float SampleAt(const AVFrame& frame, int ch, int i, int channels) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(format);
  const std::uint8_t* base = frame.extended_data[planar ? ch : 0];
  const int index = planar ? i : i * channels + ch;
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      return (base[index] - 128) / 128.0f;
    case AV_SAMPLE_FMT_S16: {
      std::int16_t v;
      std::memcpy(&v, base + 2 * index, 2);
      return v / 32768.0f;
    }
    case AV_SAMPLE_FMT_S32: {
      std::int32_t v;
      std::memcpy(&v, base + 4 * index, 4);
      return static_cast<float>(v / 2147483648.0);
    }
    case AV_SAMPLE_FMT_S64: {
      std::int64_t v;
      std::memcpy(&v, base + 8 * index, 8);
      return static_cast<float>(v / 9223372036854775808.0);
    }
    case AV_SAMPLE_FMT_FLT: {
      float v;
      std::memcpy(&v, base + 4 * index, 4);
      return v;
    }
    case AV_SAMPLE_FMT_DBL: {
      double v;
      std::memcpy(&v, base + 8 * index, 8);
      return static_cast<float>(v);
    }
    default:
      return 0;
  }
}

void AppendFrame(const AVFrame& frame, DecodedAudio& out) {
  const int channels = frame.ch_layout.nb_channels;
  if (out.planes.size() < static_cast<std::size_t>(channels)) {
    out.planes.resize(channels, std::vector<float>(out.frames(), 0.0f));
  }
  for (int ch = 0; ch < channels; ++ch) {
    std::vector<float>& plane = out.planes[ch];
    // Geometric growth: reserving exactly one frame more each time copies the whole plane per
    // frame, which takes minutes for files of hours.
    if (plane.capacity() < plane.size() + frame.nb_samples) {
      plane.reserve(std::max(plane.size() * 2, plane.size() + frame.nb_samples));
    }
    for (int i = 0; i < frame.nb_samples; ++i) plane.push_back(SampleAt(frame, ch, i, channels));
  }
}

// Receives every frame the decoder has ready. False (with `error` set) on a decoding failure.
bool Drain(AVCodecContext& codec, AVFrame& frame, DecodedAudio& out) {
  for (;;) {
    const int rc = avcodec_receive_frame(&codec, &frame);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
    if (rc < 0) {
      out.error = AvError("avcodec_receive_frame", rc);
      return false;
    }
    AppendFrame(frame, out);
    av_frame_unref(&frame);
  }
}

// One MPEG audio frame header; nullopt when the four bytes at `p` are not a valid one.
struct MpegHeader {
  int bitrateKbps;
  std::size_t length;
};

std::optional<MpegHeader> ParseMpegHeader(const std::uint8_t* p) {
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return std::nullopt;
  const int version = (p[1] >> 3) & 3;    // 0 MPEG 2.5, 1 reserved, 2 MPEG 2, 3 MPEG 1
  const int layerBits = (p[1] >> 1) & 3;  // 1 layer III, 2 layer II, 3 layer I
  const int bitrateIndex = p[2] >> 4;
  const int rateIndex = (p[2] >> 2) & 3;
  const int padding = (p[2] >> 1) & 1;
  if (version == 1 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) {
    return std::nullopt;  // reserved values, or free format whose length the header lacks
  }
  const int layer = 4 - layerBits;
  const bool mpeg1 = version == 3;
  static constexpr int kBitrates[5][14] = {
      {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG 1 layer I
      {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG 1 layer II
      {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG 1 layer III
      {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG 2/2.5 layer I
      {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG 2/2.5 II, III
  };
  static constexpr int kRates[3] = {44100, 48000, 32000};
  const int table = mpeg1 ? layer - 1 : (layer == 1 ? 3 : 4);
  const int kbps = kBitrates[table][bitrateIndex - 1];
  const int rate = kRates[rateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  std::size_t length = 0;
  if (layer == 1) {
    length = (12 * kbps * 1000 / rate + padding) * 4;
  } else if (layer == 3 && !mpeg1) {
    length = 72 * kbps * 1000 / rate + padding;
  } else {
    length = 144 * kbps * 1000 / rate + padding;
  }
  return MpegHeader{kbps, length};
}

// Walks the frame headers of an MPEG audio file. Once in step, each frame leads to the next;
// after a gap (junk, a trailing tag) a candidate header counts only when the header after it
// also parses or it ends the file exactly, so stray 0xFF bytes give no false frames.
std::vector<int> Mp3FrameBitrates(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(file)),
                                       std::istreambuf_iterator<char>());
  std::size_t pos = 0;
  if (data.size() >= 10 && std::memcmp(data.data(), "ID3", 3) == 0) {
    const std::size_t size = (std::size_t(data[6] & 0x7F) << 21) |
                             (std::size_t(data[7] & 0x7F) << 14) |
                             (std::size_t(data[8] & 0x7F) << 7) | std::size_t(data[9] & 0x7F);
    pos = 10 + size + ((data[5] & 0x10) ? 10 : 0);  // header, body, optional footer
  }
  std::vector<int> rates;
  bool inStep = false;
  while (pos + 4 <= data.size()) {
    const auto header = ParseMpegHeader(&data[pos]);
    bool accept = header.has_value();
    if (accept && !inStep) {
      const std::size_t next = pos + header->length;
      accept = next == data.size() ||
               (next + 4 <= data.size() && ParseMpegHeader(&data[next]).has_value());
    }
    if (!accept) {
      inStep = false;
      ++pos;
      continue;
    }
    if (std::find(rates.begin(), rates.end(), header->bitrateKbps) == rates.end()) {
      rates.push_back(header->bitrateKbps);
    }
    inStep = true;
    pos += header->length;
  }
  return rates;
}

void Fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2 * std::numbers::pi / len;
    const std::complex<double> wlen(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (std::size_t k = 0; k < len / 2; ++k) {
        const auto u = a[i + k];
        const auto v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= wlen;
      }
    }
  }
}

// Magnitude of the windowed signal's spectrum at an arbitrary frequency (one DTFT bin).
double MagnitudeAt(const std::vector<double>& x, double frequency, int sampleRate) {
  const double w = 2 * std::numbers::pi * frequency / sampleRate;
  const std::complex<double> step(std::cos(-w), std::sin(-w));
  std::complex<double> rot(1), sum(0);
  for (std::size_t i = 0; i < x.size(); ++i) {
    sum += x[i] * rot;
    rot *= step;
    if ((i & 1023) == 1023) rot /= std::abs(rot);  // keep the rotation on the unit circle
  }
  return std::abs(sum);
}

}  // namespace

DecodedAudio DecodeFile(const std::string& path) {
  DecodedAudio out;
  av_log_set_level(AV_LOG_ERROR);

  AVFormatContext* rawFormat = nullptr;
  int rc = avformat_open_input(&rawFormat, path.c_str(), nullptr, nullptr);
  if (rc < 0) {
    out.error = AvError("cannot open " + path, rc);
    return out;
  }
  FormatPtr format(rawFormat);
  if ((rc = avformat_find_stream_info(format.get(), nullptr)) < 0) {
    out.error = AvError("avformat_find_stream_info", rc);
    return out;
  }
  const AVCodec* decoder = nullptr;
  const int streamIndex =
      av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (streamIndex < 0) {
    out.error = AvError("no decodable audio stream in " + path, streamIndex);
    return out;
  }
  const AVStream* stream = format->streams[streamIndex];
  const AVCodecParameters* par = stream->codecpar;

  out.container = format->iformat->name;
  out.codec = avcodec_get_name(par->codec_id);
  out.bitRate = par->bit_rate;
  for (const AVDictionary* metadata : {format->metadata, stream->metadata}) {
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(metadata, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
      out.tags[entry->key] = entry->value;
    }
  }
  if (format->duration != AV_NOPTS_VALUE) {
    out.containerDuration = double(format->duration) / AV_TIME_BASE;
  } else if (stream->duration != AV_NOPTS_VALUE) {
    out.containerDuration = stream->duration * av_q2d(stream->time_base);
  }

  CodecPtr codec(avcodec_alloc_context3(decoder));
  if (!codec) {
    out.error = "avcodec_alloc_context3 failed";
    return out;
  }
  if ((rc = avcodec_parameters_to_context(codec.get(), par)) < 0 ||
      (rc = avcodec_open2(codec.get(), decoder, nullptr)) < 0) {
    out.error = AvError("cannot open the decoder", rc);
    return out;
  }
  out.sampleRate = codec->sample_rate;
  out.channels = codec->ch_layout.nb_channels;

  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!packet || !frame) {
    out.error = "out of memory";
    return out;
  }
  while ((rc = av_read_frame(format.get(), packet.get())) >= 0) {
    if (packet->stream_index == streamIndex) {
      rc = avcodec_send_packet(codec.get(), packet.get());
      // A damaged packet is skipped as a player would; the missing samples show in the checks.
      if (rc < 0 && rc != AVERROR_INVALIDDATA) {
        out.error = AvError("avcodec_send_packet", rc);
        return out;
      }
      if (!Drain(*codec, *frame, out)) return out;
    }
    av_packet_unref(packet.get());
  }
  if (rc != AVERROR_EOF) {
    out.error = AvError("av_read_frame", rc);
    return out;
  }
  avcodec_send_packet(codec.get(), nullptr);  // flush
  if (!Drain(*codec, *frame, out)) return out;

  // Some decoders learn the layout only from the first frame.
  if (out.channels == 0) out.channels = static_cast<int>(out.planes.size());
  if (out.sampleRate == 0) out.sampleRate = codec->sample_rate;
  if (out.container == "mp3") out.mp3FrameBitrates = Mp3FrameBitrates(path);
  out.ok = true;
  return out;
}

double DominantFrequency(const std::vector<float>& samples, int sampleRate) {
  if (sampleRate <= 0 || samples.size() < 64) return 0;
  // At most four seconds from the middle: enough for sub-hertz resolution, and it stays fast.
  const std::size_t count = std::min<std::size_t>(samples.size(), std::size_t(sampleRate) * 4);
  const std::size_t start = (samples.size() - count) / 2;
  double mean = 0;
  for (std::size_t i = 0; i < count; ++i) mean += samples[start + i];
  mean /= count;
  std::vector<double> x(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (count - 1));
    x[i] = (samples[start + i] - mean) * hann;
  }

  // Coarse peak from a zero-padded FFT, then refined on the continuous spectrum.
  std::size_t n = 1;
  while (n < 2 * count) n <<= 1;
  std::vector<std::complex<double>> spectrum(n);
  std::copy(x.begin(), x.end(), spectrum.begin());
  Fft(spectrum);
  const double binHz = double(sampleRate) / n;
  const auto first = static_cast<std::size_t>(std::ceil(20.0 / binHz));
  std::size_t peak = first;
  double best = -1;
  for (std::size_t k = first; k <= n / 2; ++k) {
    const double m = std::abs(spectrum[k]);
    if (m > best) best = m, peak = k;
  }
  double lo = std::max(20.0, (peak - 1.0) * binHz);
  double hi = std::min(sampleRate / 2.0, (peak + 1.0) * binHz);
  // The Hann main lobe is unimodal around the peak, so a golden-section search converges on it.
  const double g = (std::sqrt(5.0) - 1) / 2;
  double a = hi - g * (hi - lo), b = lo + g * (hi - lo);
  double fa = MagnitudeAt(x, a, sampleRate), fb = MagnitudeAt(x, b, sampleRate);
  while (hi - lo > 0.01) {
    if (fa < fb) {
      lo = a, a = b, fa = fb;
      b = lo + g * (hi - lo);
      fb = MagnitudeAt(x, b, sampleRate);
    } else {
      hi = b, b = a, fb = fa;
      a = hi - g * (hi - lo);
      fa = MagnitudeAt(x, a, sampleRate);
    }
  }
  return (lo + hi) / 2;
}

double Rms(const std::vector<float>& samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += double(s) * s;
  return std::sqrt(sum / samples.size());
}

}  // namespace sonnetrix::test
