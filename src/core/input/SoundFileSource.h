// The second input path: every audio file libsndfile reads that the classic WAV reader does not
// (24/32-bit and floating-point WAV, RF64, Wave64, AIFF/AIFC, FLAC), turned into the 16-bit
// samples the encoders take.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "settings/ConversionSettings.h"
#include "wave/FileListEntry.h"

namespace sonnetrix {

// What a header says about a file the second path reads.
struct SoundFileInfo {
  int channels = 0;
  int sampleRate = 0;
  std::int64_t frames = 0;     // real frame count (libsndfile limits it to what the file holds)
  bool lengthKnown = true;     // false when the header gives none (a FLAC written to a pipe):
                               // `frames` is then 0 and the data goes on to its end
  std::uint64_t fileSize = 0;  // bytes on disk
  int format = 0;              // libsndfile's SF_FORMAT_* value
  bool floatAsInt = false;     // float samples that libsndfile takes for 32-bit integers
};

// Why a file cannot be read by the second path.
enum class ProbeFailure {
  None,
  Unrecognised,  // not an audio file libsndfile knows: the classic reader has its say
  Unsupported,   // a container or encoding this path does not convert (ADPCM, ...)
  Damaged,       // truncated or corrupt header, no samples, no channels
  CannotOpen,    // missing, unreadable or not a regular file
};

// Reads the header only (no samples; a FLAC's metadata, not its frames). Never blocks on a FIFO.
// `reason` says why on failure, without the path.
ProbeFailure ProbeSoundFile(const std::string& path, SoundFileInfo& info, std::string& reason);

// True when the classic path reads the file as the worker expects: "fmt " at offset 12, PCM (or
// extensible PCM), 8 or 16 bits per sample, and a "data" chunk. Reports nothing.
bool IsClassicWave(const std::string& path);

// Whether the worker reads `path` through the second path under `more`: files the classic path
// does not read (when other audio files are accepted), and files of more than two channels that
// are mixed to stereo.
bool UsesSoundFile(const std::string& path, const MoreSettings& more);

// One file admitted to a queue, described for its row.
struct AdmittedFile {
  FileListEntry entry;
  std::uint32_t sampleRate = 0;
};

// Admission for the list and the CLI. With `anyAudio` false it is exactly the classic header
// reader. Otherwise classic WAV files still go through that reader (same rows, same messages), and
// the others are probed by the second path; rejections are reported through Messages() naming the
// file and the reason. Header-only.
bool AdmitAudioFile(const std::string& path, bool anyAudio, AdmittedFile& admitted);

// The first filter of the Add dialog when other audio files are accepted ("*.wav *.flac ...").
std::string AudioFilePatterns();

// How the more-than-two-channel input is mixed.
enum class ChannelMix { Mono, Stereo };

// The gains that mix `channels` inputs (libsndfile channel-map positions, empty when unknown) to
// `outputs` (1 or 2) channels, row-major [output][input]. Mono averages every channel (the classic
// mix). Stereo follows ITU-R BS.775 for the known positions (centre and surrounds at -3 dB, LFE
// dropped), odd channels left and even right for unknown ones, and is normalised so that no
// output can exceed full scale.
std::vector<float> MixGains(int channels, std::span<const int> positions, int outputs);

// An open file of the second path, read as float frames and reduced to 16-bit with TPDF dither.
// The dither's generator is seeded from the file's first bytes, its size and `settingsSeed`, so a
// file converts to the same samples every time, on any thread. One thread at a time.
class SoundFileSource {
 public:
  SoundFileSource();
  ~SoundFileSource();
  SoundFileSource(const SoundFileSource&) = delete;
  SoundFileSource& operator=(const SoundFileSource&) = delete;

  // ProbeFailure::None, or why the file cannot be converted with `reason` (without the path). A
  // file whose first frame cannot be read (a header alone, no decodable frame) is Damaged: it has
  // no sound to convert.
  ProbeFailure Open(const std::string& path, ChannelMix mix, std::uint64_t settingsSeed,
                    std::string& reason);

  const SoundFileInfo& Info() const { return info_; }
  int OutChannels() const { return outChannels_; }

  // Reads up to `maxFrames` frames into `out` (room for maxFrames * OutChannels() samples);
  // returns the frames produced. Fewer than asked means the end of the data, or that reading
  // stopped at damaged data when Error() is then not empty. Damaged frames that the decoder skips
  // are counted (DamagedFrames) and reading goes on after them.
  std::size_t Read(std::int16_t* out, std::size_t maxFrames);
  // Why reading stopped before the end of the data, with where; empty at a clean end.
  const std::string& Error() const { return error_; }
  // Frames of compressed data that could not be decoded and were skipped (each stretch the
  // decoder reported counts once).
  std::uint64_t DamagedFrames() const { return damaged_; }
  // Frames produced so far.
  std::uint64_t FramesRead() const { return framesRead_; }
  // How far through the file the decoder has read, 0..100: progress when the length is unknown.
  int PercentRead() const;
  // Samples beyond full scale (after mixing) so far, clipped to it.
  std::uint64_t Clipped() const { return clipped_; }

 private:
  struct Handle;
  int NextDither();
  // Up to `maxFrames` frames of the file through `read` (libsndfile's read of one sample type)
  // into `buffer`, retried after a damaged stretch in case the decoder goes on past it.
  template <class Sample, class ReadFrames>
  std::size_t Fill(Sample* buffer, std::size_t maxFrames, ReadFrames read);

  std::unique_ptr<Handle> handle_;
  SoundFileInfo info_;
  int outChannels_ = 0;
  bool exact_ = false;    // 16-bit or narrower and unmixed: read as integers, no dither
  bool integer_ = false;  // wider integers, unmixed: dithered as 32-bit integers
  std::vector<float> gains_;
  std::vector<float> floats_;
  std::vector<std::int32_t> ints_;  // wide integers, or float samples libsndfile reads as such
  std::vector<std::int16_t> shorts_;
  std::uint64_t state_ = 0;   // dither generator
  std::uint64_t random_ = 0;  // its last output, of which `spare_` 32-bit halves are unused
  int spare_ = 0;
  std::uint64_t clipped_ = 0;
  std::uint64_t damaged_ = 0;
  std::uint64_t framesRead_ = 0;
  std::string error_;
};

// A seed for the dither from the settings that shape a conversion.
std::uint64_t DitherSeed(const ConversionSettings& settings);

}  // namespace sonnetrix
