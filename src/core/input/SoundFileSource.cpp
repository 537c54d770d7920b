/*
 * Reads sound files through libsndfile and reduces them to 16-bit samples with one, two or mixed
 * channels. A probe opens the path, checks container, encoding and header, and fills a
 * SoundFileInfo; queue admission and the choice between the classic reader and this path are built
 * on it. For conversion, SoundFileSource::Open repeats the probe, picks one of three sample routes
 * (plain 16-bit, dithered integers, or floats with optional mixing), proves that a first frame
 * decodes, then seeds the dither. Read must follow a successful Open: it pulls frames through
 * Fill, which keeps the frame count and damage state, and converts them by the chosen route. The
 * descriptor is shared with libsndfile, so its file offset is the decoder's own position.
 */
#include "input/SoundFileSource.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/InputFile.h"
#include "platform/Messages.h"
#include "platform/Paths.h"
#include "wave/RiffChunks.h"
#include "wave/Waveinf.h"

namespace sonnetrix {

namespace {

// A file descriptor opened for reading; closed on destruction.
class Descriptor {
 public:
  Descriptor() = default;
  ~Descriptor() {
    // -1 marks a descriptor that was never opened or failed to open, so there is nothing to close.
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  // Only a regular file is opened, and without waiting, so a FIFO never blocks the caller.
  bool Open(const std::string& path, std::string& reason) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      reason = std::strerror(errno);
      return false;
    }
    struct stat st {};
    // The check is made on the open descriptor, not on the path, so the file tested is the file
    // that will be read. The descriptor stays open after a refusal and is closed by the
    // destructor.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      reason = "not a regular file";
      return false;
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    size_ = static_cast<std::uint64_t>(st.st_size);
    return true;
  }
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Lets unique_ptr close the libsndfile handle. The descriptor below it is not closed with it,
// because the handles are opened with SF_FALSE.
struct SndFileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndFilePtr = std::unique_ptr<SNDFILE, SndFileCloser>;

// Takes a bare container type or a bare encoding, as left by the SF_FORMAT masks, and asks
// libsndfile for its name. When libsndfile has none, the hexadecimal value stands in, so a message
// can still be built.
std::string FormatName(int format) {
  SF_FORMAT_INFO info{};
  info.format = format;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) != 0 || !info.name) {
    char text[32];
    std::snprintf(text, sizeof text, "format 0x%X", static_cast<unsigned>(format));
    return text;
  }
  return info.name;
}

// Expects the container bits alone; a full format value with its encoding bits still set would
// match no case.
bool SupportedContainer(int major) {
  switch (major) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64:
    case SF_FORMAT_W64:
    case SF_FORMAT_AIFF:
    case SF_FORMAT_FLAC:
      return true;
    default:
      return false;
  }
}

// Bits per sample of the encodings the path converts; 0 for any other.
int SupportedBits(int subtype) {
  switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      return 8;
    case SF_FORMAT_PCM_16:
      return 16;
    case SF_FORMAT_PCM_24:
      return 24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      return 32;
    case SF_FORMAT_DOUBLE:
      return 64;
    default:
      return 0;
  }
}

// libsndfile (1.2) takes a Wave64 file whose extensible format says IEEE float for 32-bit
// integers. True when the header of the Wave64 file open at `fd` says so: its samples are then
// read as integers and taken back as the floats they are.
bool Wave64ExtensibleFloat(int fd) {
  std::array<std::uint8_t, 4096> head{};
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  // 40 bytes are the file's own header: a 16-byte GUID, an 8-byte size and another 16-byte GUID.
  // With fewer there is no chunk to look at.
  if (got < 40) return false;
  const auto size = static_cast<std::size_t>(got);
  auto u16 = [&](std::size_t at) { return std::uint16_t(head[at] | head[at + 1] << 8); };
  // riff GUID, size (8), wave GUID, then chunks of GUID, size (8, header included), 8-aligned.
  for (std::size_t at = 40; at + 24 <= size;) {
    std::uint64_t chunk = 0;
    // The size is little-endian, so the loop goes from the highest byte down to the lowest.
    for (int b = 7; b >= 0; --b) chunk = chunk << 8 | head[at + 16 + b];
    if (std::memcmp(&head[at], "fmt ", 4) == 0) {
      const std::size_t body = at + 24;
      // Offsets within the format chunk's body: tag at 0, bits per sample at 14, and the
      // sub-format, whose first two bytes repeat a plain format tag, at 24. Hence 26 bytes must be
      // present. 0xFFFE is the extensible tag and 3 is IEEE float.
      return body + 26 <= size && u16(body) == 0xFFFE && u16(body + 24) == 3 &&
             u16(body + 14) == 32;
    }
    // A size below 24 cannot cover the chunk's own header and could keep the loop in place. A
    // chunk larger than the bytes read would lead past the buffer, so the search ends there too;
    // this bound also keeps the rounding below from overflowing.
    if (chunk < 24 || chunk > size) return false;
    // Rounds up to the next multiple of 8: a chunk of 50 bytes moves the position by 56.
    at += static_cast<std::size_t>((chunk + 7) & ~std::uint64_t{7});
  }
  return false;
}

// Opens `path` with libsndfile and checks what it holds. The descriptor must outlive the handle.
ProbeFailure OpenChecked(const std::string& path, Descriptor& fd, SndFilePtr& handle,
                         SoundFileInfo& info, std::string& reason) {
  if (!fd.Open(path, reason)) return ProbeFailure::CannotOpen;
  SF_INFO sf{};
  // SF_FALSE leaves ownership of the descriptor with `fd`. Callers therefore declare the
  // descriptor before the handle, so that destruction in reverse order closes the handle first.
  handle.reset(sf_open_fd(fd.fd(), SFM_READ, &sf, SF_FALSE));
  if (!handle) {
    // With no handle to ask, the null argument fetches the error of the failed open.
    const int error = sf_error(nullptr);
    if (error == SF_ERR_UNRECOGNISED_FORMAT) {
      reason = "not an audio file of a supported kind";
      return ProbeFailure::Unrecognised;
    }
    reason = std::string("damaged or truncated header (") + sf_strerror(nullptr) + ")";
    return ProbeFailure::Damaged;
  }
  const int major = sf.format & SF_FORMAT_TYPEMASK;
  int subtype = sf.format & SF_FORMAT_SUBMASK;
  // The header is looked at with pread, which leaves the shared file offset where libsndfile
  // expects it.
  if (major == SF_FORMAT_W64 && subtype == SF_FORMAT_PCM_32 && Wave64ExtensibleFloat(fd.fd())) {
    info.floatAsInt = true;
    // From here on the encoding counts as float, so the bit width, the stored format and the route
    // chosen in SoundFileSource::Open all follow the real samples.
    subtype = SF_FORMAT_FLOAT;
  }
  if (!SupportedContainer(major)) {
    reason = "unsupported file type (" + FormatName(major) + ")";
    return ProbeFailure::Unsupported;
  }
  const int bits = SupportedBits(subtype);
  if (bits == 0) {
    reason = "unsupported encoding (" + FormatName(subtype) + ")";
    return ProbeFailure::Unsupported;
  }
  // Later code divides by the sample rate and sizes buffers by the channel count, so both must be
  // at least 1. Zero frames pass here; SoundFileSource::Open finds out whether there is sound.
  if (sf.channels < 1 || sf.samplerate < 1 || sf.frames < 0) {
    reason = "damaged header (no channels or no sample rate)";
    return ProbeFailure::Damaged;
  }
  info.channels = sf.channels;
  info.sampleRate = sf.samplerate;
  // libsndfile's "as many as there are" (a FLAC whose header has no sample count) is no length.
  info.lengthKnown = sf.frames != SF_COUNT_MAX;
  info.frames = info.lengthKnown ? sf.frames : 0;
  info.fileSize = fd.size();
  // Rebuilt from container and corrected encoding; the byte-order bits of libsndfile's value are
  // dropped.
  info.format = major | subtype;
  return ProbeFailure::None;
}

// The classic reader's view of a file: its format chunk when the worker's own read handles it.
std::optional<FormatChunk> ClassicFormat(const std::string& path) {
  InputFile in;
  if (!in.Open(path)) return std::nullopt;
  FormatChunk format;
  if (!ReadFormatChunk(in, format) || !format.complete || !format.IsPcm()) return std::nullopt;
  if (format.bitsPerSample != 8 && format.bitsPerSample != 16) return std::nullopt;
  std::uint32_t dataSize = 0;
  // The size found is not used: it is enough that a data chunk exists.
  if (!FindDataChunk(in, format.OddSize(), dataSize)) return std::nullopt;
  return format;
}

// FLAC's fixed channel orders (libsndfile reports no map for FLAC).
std::vector<int> FlacPositions(int channels) {
  using V = std::vector<int>;
  switch (channels) {
    case 3:
      return V{SF_CHANNEL_MAP_FRONT_LEFT, SF_CHANNEL_MAP_FRONT_RIGHT, SF_CHANNEL_MAP_FRONT_CENTER};
    case 4:
      return V{SF_CHANNEL_MAP_FRONT_LEFT, SF_CHANNEL_MAP_FRONT_RIGHT, SF_CHANNEL_MAP_REAR_LEFT,
               SF_CHANNEL_MAP_REAR_RIGHT};
    case 5:
      return V{SF_CHANNEL_MAP_FRONT_LEFT, SF_CHANNEL_MAP_FRONT_RIGHT, SF_CHANNEL_MAP_FRONT_CENTER,
               SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};
    case 6:
      return V{SF_CHANNEL_MAP_FRONT_LEFT, SF_CHANNEL_MAP_FRONT_RIGHT, SF_CHANNEL_MAP_FRONT_CENTER,
               SF_CHANNEL_MAP_LFE,        SF_CHANNEL_MAP_REAR_LEFT,   SF_CHANNEL_MAP_REAR_RIGHT};
    case 7:
      return V{SF_CHANNEL_MAP_FRONT_LEFT, SF_CHANNEL_MAP_FRONT_RIGHT, SF_CHANNEL_MAP_FRONT_CENTER,
               SF_CHANNEL_MAP_LFE,        SF_CHANNEL_MAP_REAR_CENTER, SF_CHANNEL_MAP_SIDE_LEFT,
               SF_CHANNEL_MAP_SIDE_RIGHT};
    case 8:
      return V{SF_CHANNEL_MAP_FRONT_LEFT, SF_CHANNEL_MAP_FRONT_RIGHT, SF_CHANNEL_MAP_FRONT_CENTER,
               SF_CHANNEL_MAP_LFE,        SF_CHANNEL_MAP_REAR_LEFT,   SF_CHANNEL_MAP_REAR_RIGHT,
               SF_CHANNEL_MAP_SIDE_LEFT,  SF_CHANNEL_MAP_SIDE_RIGHT};
    default:
      // One or two channels need no mixing, and more than eight have no fixed order. MixGains
      // treats an empty list as unknown positions.
      return {};
  }
}

// Advances `state` by a fixed step and scrambles the result into 64 bits. The sequence depends on
// the starting state alone, which makes the dither repeatable.
std::uint64_t SplitMix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The running hash is a parameter, so several blocks can be chained: start with kFnvBasis and pass
// each result on to the next call.
std::uint64_t Fnv1a(const std::uint8_t* bytes, std::size_t count, std::uint64_t hash) {
  for (std::size_t i = 0; i < count; ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001B3ull;
  }
  return hash;
}

constexpr std::uint64_t kFnvBasis = 0xCBF29CE484222325ull;
constexpr std::size_t kSeedBytes = 64 * 1024;  // of the file's start, header and first samples

// Whole kilobytes, rounded down but never shown as zero: 500 bytes read "1 kB", 5000 bytes read "4
// kB".
std::string SizeText(std::uint64_t bytes) {
  return std::to_string(std::max<std::uint64_t>(1, bytes / 1024)) + " kB";
}

// libsndfile's text for the error of `file`, without its "Error : " and final full stop.
std::string ReadError(SNDFILE* file) {
  std::string text = sf_strerror(file);
  if (text.starts_with("Error : ")) text.erase(0, 8);
  if (text.ends_with('.')) text.pop_back();
  return text;
}

// "2.2 of 5.0 seconds", or "2.2 seconds" when the header gives no length.
std::string SecondsText(std::uint64_t frames, const SoundFileInfo& info) {
  char text[80];
  const double rate = info.sampleRate;
  if (info.lengthKnown) {
    std::snprintf(text, sizeof text, "%.1f of %.1f seconds", double(frames) / rate,
                  double(info.frames) / rate);
  } else {
    std::snprintf(text, sizeof text, "%.1f seconds", double(frames) / rate);
  }
  return text;
}

// Reads the first frame of the file open at `handle`, then opens it again on `fd` from the start.
// False with `reason` when no frame can be read: a header alone, or no decodable frame.
bool FirstFrameReads(int fd, SndFilePtr& handle, const SoundFileInfo& info, std::string& reason) {
  std::vector<float> frame(static_cast<std::size_t>(info.channels));
  // libsndfile writes one float per channel for a frame, hence the size of `frame`. The reasons
  // below go from most to least specific knowledge: a decoder error, an unknown length, a declared
  // length with nothing behind it, and a file that declares no frames.
  if (sf_readf_float(handle.get(), frame.data(), 1) != 1) {
    if (sf_error(handle.get()) != SF_ERR_NO_ERROR) {
      reason = "no sound could be read (" + ReadError(handle.get()) + ")";
    } else if (!info.lengthKnown) {
      reason = "no sound could be read";
    } else if (info.frames > 0) {
      char declared[48];
      std::snprintf(declared, sizeof declared, "%.1f seconds",
                    double(info.frames) / info.sampleRate);
      reason = std::string("no sound could be read (the header declares ") + declared +
               ", and no frame of it is there)";
    } else {
      reason = "no sound could be read (the file holds none)";
    }
    return false;
  }
  // Opened again rather than sought back, which a FLAC without a sample count or with a damaged
  // frame may refuse.
  handle.reset();
  SF_INFO again{};
  // libsndfile takes the descriptor's current offset as the start of the file, so the rewind must
  // come before the open. If either step fails the handle stays empty, and that is the result
  // reported.
  if (::lseek(fd, 0, SEEK_SET) == 0) handle.reset(sf_open_fd(fd, SFM_READ, &again, SF_FALSE));
  if (!handle) reason = "it could not be read again";
  return handle != nullptr;
}

}  // namespace

ProbeFailure ProbeSoundFile(const std::string& path, SoundFileInfo& info, std::string& reason) {
  Descriptor fd;
  SndFilePtr handle;
  return OpenChecked(path, fd, handle, info, reason);
}

bool IsClassicWave(const std::string& path) {
  return ClassicFormat(path).has_value();
}

bool UsesSoundFile(const std::string& path, const MoreSettings& more) {
  // With both settings off the answer is known without touching the file.
  if (more.AnyAudioInput == 0 && more.DownmixToStereo == 0) return false;
  const std::optional<FormatChunk> classic = ClassicFormat(path);
  if (!classic) return more.AnyAudioInput != 0;
  // A classic file leaves the classic path just for the stereo mix: six channels with the downmix
  // on give true, two channels give false.
  return more.DownmixToStereo != 0 && classic->channels > 2;
}

bool AdmitAudioFile(const std::string& path, bool anyAudio, AdmittedFile& admitted) {
  // Admission by the classic header reader. `admitted` is filled in only when that reader accepts
  // the file.
  auto classic = [&] {
    WaveInfo info;
    if (!ReadWaveInfo(path, info)) return false;
    admitted.entry = MakeFileListEntry(path, info);
    admitted.sampleRate = static_cast<std::uint32_t>(info.SampleRate);
    return true;
  };
  if (!anyAudio || IsClassicWave(path)) return classic();

  SoundFileInfo info;
  std::string reason;
  switch (ProbeSoundFile(path, info, reason)) {
    case ProbeFailure::None:
      break;
    case ProbeFailure::Unrecognised:
    case ProbeFailure::CannotOpen:
      return classic();  // the classic reader's own message (or its admission)
    default:
      Messages().ShowMessage("Cannot convert '" + path + "': " + reason + ".");
      return false;
  }
  // Whole seconds, with the fraction dropped. The probe has already refused a sample rate below 1,
  // so the division is defined; for an unknown length the result is 0 and is not shown.
  const auto seconds = static_cast<std::uint64_t>(info.frames / info.sampleRate);
  admitted.entry = {ExtractFileName(path),
                    ExtractFilePath(path),
                    FormatSampleRate(info.sampleRate),
                    FormatChannels(info.channels),
                    SizeText(info.fileSize),
                    info.lengthKnown
                        ? FormatDuration(static_cast<std::uint32_t>(std::min<std::uint64_t>(
                              seconds, std::numeric_limits<std::uint32_t>::max())))
                        : std::string("--:--")};
  admitted.sampleRate = static_cast<std::uint32_t>(info.sampleRate);
  return true;
}

std::string AudioFilePatterns() {
  return "*.wav *.wave *.bwf *.rf64 *.w64 *.aif *.aiff *.aifc *.flac";
}

std::vector<float> MixGains(int channels, std::span<const int> positions, int outputs) {
  // At least one channel is assumed, which keeps the mono average from dividing by zero.
  const auto n = static_cast<std::size_t>(std::max(channels, 1));
  // Any output count other than 2 gives a single row of equal shares: four inputs get 0.25 each.
  if (outputs != 2) return std::vector<float>(n, 1.0f / static_cast<float>(n));

  constexpr float k = 0.70710678f;  // -3 dB
  // Row-major: the first n gains feed the left output, the next n the right. With six inputs,
  // input 2 has its left gain at index 2 and its right gain at index 8.
  std::vector<float> gains(2 * n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    // A list shorter than the channel count is allowed; the channels beyond it go to the default
    // case.
    const int position = i < positions.size() ? positions[i] : SF_CHANNEL_MAP_INVALID;
    float left = 0, right = 0;
    switch (position) {
      case SF_CHANNEL_MAP_LEFT:
      case SF_CHANNEL_MAP_FRONT_LEFT:
      case SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER:
        left = 1;
        break;
      case SF_CHANNEL_MAP_RIGHT:
      case SF_CHANNEL_MAP_FRONT_RIGHT:
      case SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER:
        right = 1;
        break;
      case SF_CHANNEL_MAP_MONO:
      case SF_CHANNEL_MAP_CENTER:
      case SF_CHANNEL_MAP_FRONT_CENTER:
        left = right = k;
        break;
      case SF_CHANNEL_MAP_REAR_LEFT:
      case SF_CHANNEL_MAP_SIDE_LEFT:
      case SF_CHANNEL_MAP_TOP_FRONT_LEFT:
        left = k;
        break;
      case SF_CHANNEL_MAP_REAR_RIGHT:
      case SF_CHANNEL_MAP_SIDE_RIGHT:
      case SF_CHANNEL_MAP_TOP_FRONT_RIGHT:
        right = k;
        break;
      case SF_CHANNEL_MAP_REAR_CENTER:
      case SF_CHANNEL_MAP_TOP_CENTER:
      case SF_CHANNEL_MAP_TOP_FRONT_CENTER:
        left = right = 0.5f;
        break;
      case SF_CHANNEL_MAP_TOP_REAR_LEFT:
        left = 0.5f;
        break;
      case SF_CHANNEL_MAP_TOP_REAR_RIGHT:
        right = 0.5f;
        break;
      case SF_CHANNEL_MAP_TOP_REAR_CENTER:
        left = right = 0.5f * k;
        break;
      case SF_CHANNEL_MAP_LFE:
        break;
      default:  // unknown: odd channels (counting from 1) left, even right
        (i % 2 == 0 ? left : right) = 1;
        break;
    }
    gains[i] = left;
    gains[n + i] = right;
  }
  float sumLeft = 0, sumRight = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sumLeft += gains[i];
    sumRight += gains[n + i];
  }
  // The larger row sum is the worst case when the inputs are all at full scale. For 5.1 it is 1 +
  // 0.707 + 0.707 = 2.414, so the front gains become 0.414 and the centre and surround gains
  // 0.293. Both rows share one divisor, which keeps the balance between left and right.
  const float peak = std::max(sumLeft, sumRight);
  if (peak > 1.0f) {
    for (float& g : gains) g /= peak;
  }
  return gains;
}

// The descriptor comes before the libsndfile handle so that it is destroyed after it.
struct SoundFileSource::Handle {
  Descriptor fd;
  SndFilePtr file;
};

// Constructor and destructor are defined here, where Handle is a complete type, because the
// unique_ptr member needs that to delete it.
SoundFileSource::SoundFileSource() = default;
SoundFileSource::~SoundFileSource() = default;

ProbeFailure SoundFileSource::Open(const std::string& path, ChannelMix mix,
                                   std::uint64_t settingsSeed, std::string& reason) {
  handle_ = std::make_unique<Handle>();
  if (const ProbeFailure failure = OpenChecked(path, handle_->fd, handle_->file, info_, reason);
      failure != ProbeFailure::None) {
    // A failed Open leaves no handle behind, which is the state PercentRead tests for. Fill
    // dereferences the handle without a test, so Read needs a successful Open.
    handle_.reset();
    return failure;
  }
  const int channels = info_.channels;
  // Stereo input stays stereo whatever `mix` says, and mono stays mono. Six channels give two
  // outputs with ChannelMix::Stereo and one with ChannelMix::Mono.
  outChannels_ = channels == 2 ? 2 : (channels > 2 && mix == ChannelMix::Stereo ? 2 : 1);
  const int bits = SupportedBits(info_.format & SF_FORMAT_SUBMASK);
  const bool isFloat = (info_.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT ||
                       (info_.format & SF_FORMAT_SUBMASK) == SF_FORMAT_DOUBLE;
  exact_ = bits <= 16 && !isFloat && channels <= 2;
  if (channels > 2) {
    std::vector<int> positions(static_cast<std::size_t>(channels));
    // The buffer size passed must match the channel count exactly. Without a map, FLAC falls back
    // to its fixed order and other containers to unknown positions.
    if (sf_command(handle_->file.get(), SFC_GET_CHANNEL_MAP_INFO, positions.data(),
                   static_cast<int>(positions.size() * sizeof(int))) != SF_TRUE) {
      positions = (info_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC ? FlacPositions(channels)
                                                                        : std::vector<int>{};
    }
    gains_ = MixGains(channels, positions, outChannels_);
  }
  // Must come after the gains are set: an empty gains_ is what marks an unmixed file. Whatever is
  // neither exact_ nor integer_ takes the float route in Read.
  integer_ = !exact_ && !isFloat && !info_.floatAsInt && gains_.empty();
  if (!FirstFrameReads(handle_->fd.fd(), handle_->file, info_, reason)) {
    handle_.reset();
    return ProbeFailure::Damaged;
  }

  // The seed: the file's first bytes (header and first samples), its size and the settings.
  std::array<std::uint8_t, kSeedBytes> head{};
  // pread does not move the offset, so the decoder just reopened still starts at the beginning. A
  // file shorter than the buffer contributes the bytes it has, and a failed read contributes none.
  const ssize_t got = ::pread(handle_->fd.fd(), head.data(), head.size(), 0);
  std::uint64_t hash = Fnv1a(head.data(), got > 0 ? static_cast<std::size_t>(got) : 0, kFnvBasis);
  const std::uint64_t extra[] = {info_.fileSize, settingsSeed};
  hash = Fnv1a(reinterpret_cast<const std::uint8_t*>(extra), sizeof extra, hash);
  state_ = hash;
  spare_ = 0;
  clipped_ = 0;
  damaged_ = 0;
  framesRead_ = 0;
  error_.clear();
  return ProbeFailure::None;
}

int SoundFileSource::PercentRead() const {
  if (!handle_ || info_.fileSize == 0) return 0;
  // Moving by zero from the current place just reports the offset libsndfile has reached. At
  // 3,000,000 of 4,000,000 bytes the result is 75; the cap covers a file that has grown since it
  // was opened.
  const off_t at = ::lseek(handle_->fd.fd(), 0, SEEK_CUR);
  if (at <= 0) return 0;
  return static_cast<int>(std::min<std::uint64_t>(100, std::uint64_t(at) * 100 / info_.fileSize));
}

template <class Sample, class ReadFrames>
std::size_t SoundFileSource::Fill(Sample* buffer, std::size_t maxFrames, ReadFrames read) {
  SNDFILE* file = handle_->file.get();
  const auto channels = static_cast<std::size_t>(info_.channels);
  std::size_t total = 0;
  while (total < maxFrames) {
    const std::size_t want = maxFrames - total;
    // Writes behind the frames already gathered; the buffer holds interleaved samples, so a frame
    // takes `channels` places.
    const sf_count_t got = read(file, buffer + total * channels, static_cast<sf_count_t>(want));
    const auto frames = static_cast<std::size_t>(std::max<sf_count_t>(got, 0));
    total += frames;
    // libsndfile's FLAC decoder either goes on after a damaged frame (the read then comes out
    // whole, or the next one brings more) or gives up there for good (nothing more comes). Until
    // more comes, error_ says where it stopped.
    if (frames > 0 && !error_.empty()) {
      ++damaged_;
      error_.clear();
    }
    if (sf_error(file) != SF_ERR_NO_ERROR) {
      // An error with a full read means the decoder got past the damage within this call, so it is
      // counted at once. A short read leaves the outcome open: error_ is set and the next round
      // decides. For example, 300 of 1000 frames with an error, then the other 700, count as one
      // damaged stretch and clear error_.
      if (frames == want) {
        ++damaged_;
      } else {
        const bool flac = (info_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC;
        // framesRead_ is updated after the loop, so the frames of this call are added to get the
        // true place.
        error_ = (flac ? "the data is damaged or cut short after " : "reading stopped after ") +
                 SecondsText(framesRead_ + total, info_) + " (" + ReadError(file) + ")";
      }
    }
    // No frames means nothing more is coming. A short read without a pending error is the normal
    // end; a short read with one goes round again to see whether the decoder continues.
    if (frames == 0 || (frames < want && error_.empty())) break;
  }
  framesRead_ += total;
  return total;
}

// TPDF dither: the difference of two uniform values, one 16-bit step wide each, in 1/65536 of a
// step; 16 bits of the generator apiece, so one step of the generator serves two samples.
inline int SoundFileSource::NextDither() {
  // The low half of a generator step is used first and the high half is kept for the next call.
  // The result lies between -65535 and 65535, just under one 16-bit step either way.
  if (spare_ == 0) {
    random_ = SplitMix(state_);
    spare_ = 2;
  }
  const auto r = static_cast<std::uint32_t>(random_);
  random_ >>= 32;
  --spare_;
  return static_cast<int>(r & 0xFFFF) - static_cast<int>(r >> 16);
}

std::size_t SoundFileSource::Read(std::int16_t* out, std::size_t maxFrames) {
  const auto channels = static_cast<std::size_t>(info_.channels);
  sf_count_t got = 0;
  if (exact_) {
    // This route has at most two channels and as many outputs as inputs, so libsndfile can write
    // straight into the caller's buffer.
    got = static_cast<sf_count_t>(Fill(out, maxFrames, sf_readf_short));
  } else if (integer_) {
    // Wider integers, unmixed: libsndfile scales them to 32 bits, where a 16-bit step is 65536,
    // so dither and rounding are exact integer sums and the shift floors.
    ints_.resize(maxFrames * channels);
    got = static_cast<sf_count_t>(Fill(ints_.data(), maxFrames, sf_readf_int));
    const std::size_t count = static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) * channels;
    auto put = [&](std::size_t i, int dither) {
      // Adding 32768 before the shift rounds to the nearest step: 98304, or 1.5 steps, becomes 2
      // without dither. The sum is 64-bit because a sample near the 32-bit limit would overflow;
      // there the level comes out as 32768, which the clamp brings to 32767.
      const std::int64_t level = (std::int64_t{ints_[i]} + dither + 32768) >> 16;
      out[i] = static_cast<std::int16_t>(std::clamp<std::int64_t>(level, -32768, 32767));
    };
    std::size_t i = 0;
    // Uses up the half step left by the previous call first. Together with the tail loop below,
    // this hands out dither in the same order however the reads are divided.
    for (; i < count && spare_ > 0; ++i) put(i, NextDither());
    for (; i + 2 <= count; i += 2) {  // whole generator steps, as NextDither hands them out
      const std::uint64_t r = SplitMix(state_);
      const auto low = static_cast<std::uint32_t>(r);
      const auto high = static_cast<std::uint32_t>(r >> 32);
      put(i, static_cast<int>(low & 0xFFFF) - static_cast<int>(low >> 16));
      put(i + 1, static_cast<int>(high & 0xFFFF) - static_cast<int>(high >> 16));
    }
    // An odd last sample takes the low half of a new step and leaves the high half in spare_ for
    // the next Read.
    for (; i < count; ++i) put(i, NextDither());
  } else {
    floats_.resize(maxFrames * channels);
    if (info_.floatAsInt) {
      ints_.resize(floats_.size());
      got = static_cast<sf_count_t>(Fill(ints_.data(), maxFrames, sf_readf_int));
      const auto count = static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) * channels;
      // The integers hold the untouched bits of 32-bit floats, so they are reinterpreted; a
      // numeric conversion would turn them into noise.
      for (std::size_t i = 0; i < count; ++i) floats_[i] = std::bit_cast<float>(ints_[i]);
    } else {
      got = static_cast<sf_count_t>(Fill(floats_.data(), maxFrames, sf_readf_float));
    }
    const auto frames = static_cast<std::size_t>(std::max<sf_count_t>(got, 0));
    const auto outs = static_cast<std::size_t>(outChannels_);
    auto put = [this](float value) {
      // Written as a negated range test because comparisons with NaN are false. NaN becomes
      // silence and infinities go to full scale, so the conversion to int below stays within
      // range.
      if (!(value >= -1.0f && value <= 1.0f)) {  // NaN too
        ++clipped_;
        value = std::isnan(value) ? 0.0f : std::clamp(value, -1.0f, 1.0f);
      }
      // Rounded by truncating a positive number (floor would cost a library call here).
      const auto dither = static_cast<float>(NextDither()) * (1.0f / 65536.0f);
      // The offset of 32768 makes the sum positive so that truncation rounds down, and the extra
      // 0.5 turns that into rounding to nearest: 0.5 gives 49152.5, then 49152, then 16384. Full
      // scale plus dither can pass the 16-bit range, hence the clamp.
      const int level = static_cast<int>(value * 32768.0f + dither + 32768.5f) - 32768;
      return static_cast<std::int16_t>(std::clamp(level, -32768, 32767));
    };
    if (gains_.empty()) {
      // Without gains there are at most two channels and outputs equal inputs, so the samples map
      // one to one.
      for (std::size_t i = 0; i < frames * outs; ++i) out[i] = put(floats_[i]);
    } else {
      for (std::size_t f = 0; f < frames; ++f) {
        const float* in = &floats_[f * channels];
        for (std::size_t o = 0; o < outs; ++o) {
          const float* g = &gains_[o * channels];
          float value = 0;
          // Mixes one output from its row of gains. Range check and dither come after the sum, so
          // clipping is counted on the mixed sample and an output sample gets a single dither
          // value.
          for (std::size_t c = 0; c < channels; ++c) value += g[c] * in[c];
          out[f * outs + o] = put(value);
        }
      }
    }
  }
  return static_cast<std::size_t>(std::max<sf_count_t>(got, 0));
}

std::uint64_t DitherSeed(const ConversionSettings& s) {
  // Widening the fields to 64 bits gives an array without padding, so the hash sees nothing but
  // the values. Adding, removing or reordering fields changes the seed, and with it the dither of
  // later conversions.
  const std::int64_t fields[] = {static_cast<std::int64_t>(s.OutputFormat),
                                 s.MP3Bitrate,
                                 s.WMABitrate,
                                 s.OGGQuality,
                                 s.MP3CRC,
                                 s.MP3Copyright,
                                 s.MP3Original,
                                 s.MP3Private,
                                 s.More.DownmixToStereo};
  return Fnv1a(reinterpret_cast<const std::uint8_t*>(fields), sizeof fields, kFnvBasis);
}

}  // namespace sonnetrix
