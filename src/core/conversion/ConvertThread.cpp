#include "conversion/ConvertThread.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <span>
#include <vector>

#include "conversion/OutputPlacement.h"
#include "encoders/Mp3Bitrate.h"
#include "encoders/Wavtomp3.h"
#include "encoders/Wavtoogg.h"
#include "encoders/Wavtowma.h"
#include "input/SoundFileSource.h"
#include "platform/ByteOrder.h"
#include "platform/InputFile.h"
#include "platform/Messages.h"
#include "tags/FileTagger.h"
#include "wave/RiffChunks.h"

static_assert(std::endian::native == std::endian::little,
              "16-bit samples are read straight from the file into the encoder's buffer");

namespace sonnetrix {

namespace {

constexpr const char* kCaption = "Error";
constexpr std::uint64_t kShortMp3Data = 51200;

void ShowError(const std::string& text) {
  Messages().MessageBox(text, kCaption);
}

// What the worker reads of a WAV header.
struct WaveHeader {
  std::uint16_t channels = 0;
  std::uint32_t sampleRate = 0;
  std::uint16_t bitsPerSample = 0;
  std::uint64_t dataSize = 0;
};

// Reads the header up to the first sample. False when the file is not converted (reported here).
bool ReadHeader(InputFile& in, WaveHeader& header) {
  FormatChunk format;
  if (!ReadFormatChunk(in, format)) {
    ShowError("This is not a valid Wave file");
    return false;
  }
  header.channels = format.channels;
  header.sampleRate = format.sampleRate;
  header.bitsPerSample = format.bitsPerSample;
  if (!format.IsPcm()) {
    ShowError("Can not handle compressed Wave file");
    return false;
  }
  std::uint32_t dataSize = 0;
  if (!FindDataChunk(in, format.OddSize(), dataSize)) {
    ShowError("This is not a valid Wave file");
    return false;
  }
  header.dataSize = dataSize;
  return true;
}

// Whether the data chunk, positioned at its start, holds one whole frame when its header says it
// does; the position is left where it was. A header alone is no sound to convert.
bool FirstFrameThere(InputFile& in, const WaveHeader& header) {
  const std::size_t frame = std::size_t{std::max<std::uint16_t>(header.channels, 1)} *
                            (header.bitsPerSample == 8 ? 1 : 2);
  if (header.dataSize < frame) return true;  // declared empty
  std::vector<std::uint8_t> bytes(frame);
  const std::size_t got = in.Read(bytes);
  return in.SeekRelative(-static_cast<std::int64_t>(got)) && got == frame;
}

// Turns raw input frames into the 16-bit samples the encoder takes: 8-bit samples are widened and
// more than two channels are mixed down to one (the encoders take mono or stereo only). Memory is
// bounded whatever the header declares: raw frames pass through a buffer of at most kRawBlock
// bytes (or one frame, when a frame is wider).
class SampleReader {
 public:
  static constexpr std::size_t kRawBlock = 64 * 1024;

  SampleReader(InputFile& in, const WaveHeader& header, std::size_t chunkSamples)
      : in_(in),
        eightBit_(header.bitsPerSample == 8),
        inChannels_(std::max<unsigned>(header.channels, 1)),
        outChannels_(header.channels == 2 ? 2 : 1),
        chunkFrames_(chunkSamples / outChannels_),
        samples_(chunkSamples) {
    if (!Direct()) {
      const std::size_t blockFrames = std::clamp<std::size_t>(
          kRawBlock / FrameBytes(), 1, std::max<std::size_t>(chunkFrames_, 1));
      raw_.resize(blockFrames * FrameBytes());
    }
  }

  // One chunk of at most `limit` input bytes. `consumed` is the input bytes it stands for and
  // `ended` tells that the input ended before that; the result is the number of 16-bit sample
  // bytes now in Samples().
  std::uint32_t Next(std::uint64_t limit, std::uint64_t& consumed, bool& ended) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(limit, std::uint64_t{chunkFrames_} * FrameBytes()));
    if (Direct()) {
      const std::size_t got = in_.Read({reinterpret_cast<std::uint8_t*>(samples_.data()), want});
      consumed = got;
      ended = got < want;
      return static_cast<std::uint32_t>(got);
    }
    consumed = 0;
    ended = false;
    std::size_t produced = 0;
    while (consumed < want) {
      const std::size_t block = std::min(raw_.size(), want - consumed);
      const std::size_t got = in_.Read({raw_.data(), block});
      produced += Convert(got, samples_.data() + produced);
      consumed += got;
      if (got < block) {
        ended = true;
        break;
      }
    }
    return static_cast<std::uint32_t>(produced * 2);
  }

  std::int16_t* Samples() { return samples_.data(); }
  std::size_t Capacity() const { return samples_.size(); }

 private:
  // 16-bit mono or stereo goes from the file into the buffer without conversion.
  bool Direct() const { return !eightBit_ && inChannels_ <= 2; }
  std::size_t FrameBytes() const { return std::size_t{inChannels_} * (eightBit_ ? 1 : 2); }

  std::int16_t Sample(std::size_t index) const {
    if (eightBit_) return TConvertThread::Convert8Bit(raw_[index]);
    return static_cast<std::int16_t>(LoadLE16(&raw_[index * 2]));
  }

  // Converts the first `bytes` raw bytes (whole frames only) into `out`; returns the samples.
  std::size_t Convert(std::size_t bytes, std::int16_t* out) const {
    const std::size_t frames = bytes / FrameBytes();
    if (inChannels_ <= 2) {
      const std::size_t count = frames * inChannels_;
      for (std::size_t i = 0; i < count; ++i) out[i] = Sample(i);
      return count;
    }
    for (std::size_t f = 0; f < frames; ++f) {
      std::int64_t sum = 0;
      for (unsigned c = 0; c < inChannels_; ++c) sum += Sample(f * inChannels_ + c);
      out[f] = static_cast<std::int16_t>(sum / static_cast<std::int64_t>(inChannels_));
    }
    return frames;
  }

  InputFile& in_;
  const bool eightBit_;
  const unsigned inChannels_;
  const unsigned outChannels_;
  const std::size_t chunkFrames_;
  std::vector<std::int16_t> samples_;
  std::vector<std::uint8_t> raw_;
};

// The second input path's frames as the chunk loop takes them: sizes and progress in frames.
class SoundReader {
 public:
  SoundReader(SoundFileSource& source, std::size_t chunkSamples)
      : source_(source),
        outChannels_(static_cast<std::size_t>(source.OutChannels())),
        samples_(chunkSamples) {}

  std::uint32_t Next(std::uint64_t limit, std::uint64_t& consumed, bool& ended) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(limit, samples_.size() / outChannels_));
    const std::size_t got = source_.Read(samples_.data(), want);
    consumed = got;
    ended = got < want;
    return static_cast<std::uint32_t>(got * outChannels_ * 2);
  }

  std::int16_t* Samples() { return samples_.data(); }
  std::size_t Capacity() const { return samples_.size(); }

 private:
  SoundFileSource& source_;
  const std::size_t outChannels_;
  std::vector<std::int16_t> samples_;
};

bool Failed(std::int32_t result) {
  return result == -1;
}
bool Failed(bool result) {
  return !result;
}

// How one file's encoding ended.
struct Outcome {
  bool opened = false;     // the adapter opened its output
  bool converted = false;  // every step succeeded and no stop request cut the file short
  bool dataEnded = false;  // the input ended before its declared data size
  std::uint64_t done = 0;  // data bytes read
};

// Feeds the data to an opened adapter and closes it. `makeReader` builds the reader (SampleReader
// or SoundReader) for a chunk of that many samples; `dataSize` is the data's size in the reader's
// units, and `shortData` tells that an MP3 gets silence after it. `progress` is called after every
// chunk the adapter accepted with the current file's percentage and returns true when the run must
// stop. `tagger` sees every sample of the data that the adapter accepted.
template <class Adapter, class MakeReader, class Progress>
Outcome EncodeData(Adapter& adapter, std::int32_t chunkSize, MakeReader&& makeReader,
                   std::uint64_t dataSize, bool shortData, Progress&& progress,
                   FileTagger& tagger) {
  constexpr bool isMp3 = std::is_same_v<Adapter, WavToMp3>;
  Outcome outcome;
  if (chunkSize == -1) return outcome;
  outcome.opened = true;
  if (chunkSize < 4) {  // no room for one stereo frame: nothing sensible can be fed
    adapter.Close();
    ShowError("The encoder asked for an unusable chunk size");
    return outcome;
  }

  auto reader = makeReader(static_cast<std::size_t>(chunkSize) / 2);
  std::uint64_t& done = outcome.done;
  bool ok = true;
  bool stopped = false;  // a stop request cut the file short
  while (done < dataSize) {
    std::uint64_t consumed = 0;
    bool ended = false;
    // The last chunk stops at the end of the data: whatever follows it is not sound.
    const std::uint32_t bytes = reader.Next(dataSize - done, consumed, ended);
    done += consumed;
    outcome.dataEnded = ended;
    if (consumed == 0) break;
    if (bytes > 0 && Failed(adapter.EncodeChunk(reader.Samples(), bytes))) {
      ok = false;
      break;
    }
    tagger.Add({reader.Samples(), bytes / 2});
    if (progress(static_cast<int>(std::min<std::uint64_t>(done * 100 / dataSize, 100)))) {
      stopped = done < dataSize && !ended;
      break;
    }
    if (ended) break;
  }

  if constexpr (isMp3) {
    // Short MP3 sources get two chunks of silence after their data, so that players that drop the
    // encoder's last frames still play the whole sound.
    if (shortData) {
      std::fill_n(reader.Samples(), reader.Capacity(), std::int16_t{0});
      const auto full = static_cast<std::uint32_t>(reader.Capacity() * 2);
      ok = ok && !Failed(adapter.EncodeChunk(reader.Samples(), full)) &&
           !Failed(adapter.EncodeChunk(reader.Samples(), full));
    }
  }
  const bool closed = adapter.Close();
  outcome.converted = ok && closed && !stopped;
  return outcome;
}

// The identity of an output path before it is written: the file it names when that exists, and
// its resolved path.
struct OutputKey {
  std::optional<FileId> id;
  std::string resolved;
};

OutputKey KeyOf(const std::string& path) {
  return {FileIdOf(path), ResolvedPath(path)};
}

// The entry at `path` itself (a link is not followed), to tell whether another took its place.
std::optional<FileId> EntryIdOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino)};
}

bool SameOutput(const OutputKey& key, const std::optional<FileId>& id,
                const std::string& resolved) {
  if (key.id && id) return *key.id == *id;
  return key.resolved == resolved;
}

}  // namespace

SourceSet::SourceSet(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (auto id = FileIdOf(path)) ids_.push_back(*id);
    resolved_.push_back(ResolvedPath(path));
  }
  std::sort(ids_.begin(), ids_.end());
  std::sort(resolved_.begin(), resolved_.end());
}

bool SourceSet::Contains(const std::string& path) const {
  if (auto id = FileIdOf(path)) return std::binary_search(ids_.begin(), ids_.end(), *id);
  return std::binary_search(resolved_.begin(), resolved_.end(), ResolvedPath(path));
}

TConvertThread::TConvertThread(bool createSuspended, ConvertObserver& observer)
    : observer_(observer) {
  if (!createSuspended) Resume();
}

TConvertThread::~TConvertThread() {
  if (thread_.joinable()) thread_.join();
}

void TConvertThread::Resume() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

void TConvertThread::WaitFor() {
  if (thread_.joinable()) thread_.join();
}

std::string TConvertThread::OutputPathFor(const std::string& inputPath,
                                          const ConversionSettings& settings) {
  const char* extension = settings.OutputFormat == AudioFormat::WMA   ? ".wma"
                          : settings.OutputFormat == AudioFormat::OGG ? ".ogg"
                                                                      : ".mp3";
  if (!settings.CustomDir) return ChangeFileExt(inputPath, extension);
  std::string name = ChangeFileExt(ExtractFileName(inputPath), extension);
  return IncludeTrailingPathDelimiter(settings.OutputDir) + name;
}

int TConvertThread::TotalPercent(int current, std::size_t index, std::size_t count) {
  const long double n = static_cast<long double>(count);
  const long double shown = std::clamp(current, 0, 100);
  return static_cast<int>(shown / n + (100.0L / n) * static_cast<long double>(index));
}

void TConvertThread::Run() {
  written_.clear();
  if (!RunSources) RunSources = std::make_shared<const SourceSet>(InputPaths);
  if (!Tagging) {
    std::vector<std::string> outputs;
    for (const std::string& input : InputPaths) outputs.push_back(OutputPathFor(input, Settings));
    Tagging = std::make_shared<TagRun>(TagPlan::FromSettings(Settings.More), Settings.OutputFormat,
                                       outputs);
  }
  for (std::size_t i = 0; i < InputPaths.size() && !Terminated(); ++i) {
    bool converted = false;
    try {
      converted = ConvertFile(i);
    } catch (const std::exception& error) {
      ShowError(error.what());
    }
    observer_.FileFinished(InputPaths[i], converted);
  }
  observer_.RunFinished();
}

bool TConvertThread::ConvertFile(std::size_t index) {
  const std::string& inputPath = InputPaths[index];
  std::string outputPath =
      index < OutputPaths.size() ? OutputPaths[index] : OutputPathFor(inputPath, Settings);
  observer_.FileStarted(inputPath);
  FileTagger tagger(*Tagging, inputPath, outputPath);

  // Files the classic read does not handle (or that are mixed to stereo) go through the second
  // input path; what libsndfile does not recognise gets the classic read and its messages.
  std::optional<SoundFileSource> sound;
  if (UsesSoundFile(inputPath, Settings.More)) {
    sound.emplace();
    const ChannelMix mix = Settings.More.DownmixToStereo ? ChannelMix::Stereo : ChannelMix::Mono;
    std::string reason;
    const ProbeFailure failure = sound->Open(inputPath, mix, DitherSeed(Settings), reason);
    if (failure != ProbeFailure::None) {
      if (failure != ProbeFailure::Unrecognised && failure != ProbeFailure::CannotOpen &&
          !IsClassicWave(inputPath)) {
        ShowError("Could not convert '" + inputPath + "': " + reason);
        return false;
      }
      sound.reset();
    }
  }

  InputFile in;
  if (!in.Open(inputPath)) {
    ShowError("Could not open '" + inputPath + "'");
    return false;
  }
  WaveHeader header;
  if (sound) {
    header.channels = static_cast<std::uint16_t>(sound->OutChannels());
    header.sampleRate = static_cast<std::uint32_t>(sound->Info().sampleRate);
  } else if (!ReadHeader(in, header)) {
    return false;
  } else if (!FirstFrameThere(in, header)) {
    const double bytesPerSecond = double(header.sampleRate) *
                                  std::max<unsigned>(header.channels, 1) *
                                  (header.bitsPerSample == 8 ? 1 : 2);
    char declared[64];
    std::snprintf(declared, sizeof declared, "%.1f seconds",
                  bytesPerSecond > 0 ? double(header.dataSize) / bytesPerSecond : 0.0);
    ShowError("Could not convert '" + inputPath +
              "': no sound could be read (the header declares " + declared +
              ", and no frame of it is there)");
    return false;
  }

  // Before the output is created (which empties it): it must be neither an output this run has
  // already written nor any source of the run.
  const std::optional<FileId> source = in.Identity();
  const OutputKey key = KeyOf(outputPath);
  const auto rule = static_cast<ExistingOutputRule>(Settings.More.ExistingOutput);
  bool clash = false;  // an earlier file of the run has this output name
  for (const Written& earlier : written_) {
    if (!SameOutput(key, earlier.output, earlier.resolvedOutput)) continue;
    if (source && earlier.source == source) return true;  // the same file queued again: done
    if (rule == ExistingOutputRule::Number) {
      clash = true;  // numbered, as beside any file that exists
      break;
    }
    ShowError(inputPath + " would overwrite the output of " + earlier.inputPath);
    return false;
  }
  if (RunSources->Contains(outputPath)) {
    ShowError("The output file is the same as the source file");
    return false;
  }
  if (WholeOutputs) {
    // Leftovers of killed runs go before this run adds its own files beside them.
    if (!Sweeps) Sweeps = std::make_shared<TemporarySweep>();
    Sweeps->SweepFolderOf(outputPath);
  }
  // Names a numbered output must not take: a source, or an output this run has written.
  const auto taken = [this](const std::string& name) {
    const OutputKey numbered = KeyOf(name);
    return RunSources->Contains(name) ||
           std::any_of(written_.begin(), written_.end(), [&](const Written& earlier) {
             return SameOutput(numbered, earlier.output, earlier.resolvedOutput);
           });
  };
  // Only a file stands for an output that exists: a folder or a FIFO at the name is refused below
  // when skipping, and a dangling link leads to where the output will be.
  const bool exists = rule == ExistingOutputRule::Skip
                          ? FileIdOf(outputPath).has_value() && !NamesNonRegularFile(outputPath)
                          : EntryExists(outputPath);
  // The output name is not this file's to take: it gets a numbered one beside it.
  const bool numbered = rule == ExistingOutputRule::Number && (exists || clash);
  if (rule == ExistingOutputRule::Skip && exists) {
    observer_.FileSkipped(inputPath, outputPath);
    return true;
  }
  if (!numbered && NamesNonRegularFile(outputPath)) {
    // A FIFO would block the open (or the writes) for good, and a device or a folder is no place
    // for a converted file. The MP3 and OGG outputs refuse them when they open; this covers the
    // WMA library too, which opens its file itself.
    ShowError("The output '" + outputPath + "' is not a regular file");
    return false;
  }
  // Written whole: under a temporary name beside the file the output name leads to (beside the
  // output name itself when numbered), renamed there once complete. An output with other hard
  // links is written in place instead.
  const std::string placeAt = !WholeOutputs ? std::string()
                              : numbered    ? outputPath
                                            : WholeOutputTarget(outputPath);
  const bool whole = !placeAt.empty();
  if (whole) Sweeps->SweepFolderOf(placeAt);  // where a link leads, when it leads elsewhere
  // With the overwrite rule: what stood at the target when the file began, to tell a file another
  // writer put there meanwhile.
  const std::optional<FileId> before = whole ? EntryIdOf(placeAt) : std::nullopt;
  if (numbered && !whole) {
    // Written in place: the number is claimed now, by an empty file (left if the file fails, as
    // every begun output in place is).
    const std::string claimed = ClaimNumberedName(outputPath, taken);
    if (claimed.empty()) {
      ShowError("Could not create a numbered name beside '" + outputPath +
                "': " + std::strerror(errno));
      return false;
    }
    outputPath = claimed;
  }
  TemporaryFile temporary;  // removed unless placed
  if (whole && !temporary.Create(ExtractFilePath(placeAt))) {
    ShowError("Could not create the output file.\n" + outputPath + ": " + std::strerror(errno));
    return false;
  }
  const std::string writePath = whole ? temporary.Path() : outputPath;

  const std::uint32_t outChannels = header.channels == 2 ? 2 : 1;
  tagger.Start(header.sampleRate, outChannels);
  // A length the header does not give is read to the end, with progress from the file's read
  // position.
  const bool lengthKnown = !sound || sound->Info().lengthKnown;
  const std::uint64_t frames = !sound        ? 0
                               : lengthKnown ? static_cast<std::uint64_t>(sound->Info().frames)
                                             : std::numeric_limits<std::uint64_t>::max();
  auto progress = [this, index, &sound, lengthKnown](int current) {
    if (!lengthKnown) current = sound->PercentRead();
    observer_.ProgressChanged(current, TotalPercent(current, index, InputPaths.size()));
    return Terminated();
  };
  auto encode = [&](auto& adapter, std::int32_t chunk) {
    if (sound) {
      return EncodeData(
          adapter, chunk, [&](std::size_t n) { return SoundReader(*sound, n); }, frames,
          lengthKnown && frames * outChannels * 2 < kShortMp3Data, progress, tagger);
    }
    return EncodeData(
        adapter, chunk, [&](std::size_t n) { return SampleReader(in, header, n); }, header.dataSize,
        header.dataSize < kShortMp3Data, progress, tagger);
  };
  // An output written in place counts as written once begun; a whole one once placed.
  auto opened = [&] {
    if (!whole) {
      written_.push_back({FileIdOf(outputPath), ResolvedPath(outputPath), source, inputPath});
    }
  };
  observer_.OutputBegun(inputPath, writePath);
  Outcome outcome;
  switch (Settings.OutputFormat) {
    case AudioFormat::WMA: {
      WavToWma adapter(LibraryDir);
      const std::int32_t chunk = adapter.Open(writePath, header.sampleRate, outChannels,
                                              WMABitrateBps(Settings.WMABitrate));
      if (chunk != -1) opened();
      outcome = encode(adapter, chunk);
      break;
    }
    case AudioFormat::OGG: {
      WavToOgg adapter(LibraryDir);
      const float quality =
          static_cast<float>(static_cast<long double>(Settings.OGGQuality) * 0.1L);
      const std::int32_t chunk = adapter.Open(writePath, header.sampleRate, outChannels, quality);
      if (chunk != -1) opened();
      outcome = encode(adapter, chunk);
      break;
    }
    case AudioFormat::MP3:
    default: {
      WavToMp3 adapter(LibraryDir);
      const unsigned kbps =
          EffectiveMp3Bitrate(header.sampleRate, MP3BitrateKbps(Settings.MP3Bitrate));
      const std::int32_t chunk = adapter.Open(
          writePath, header.sampleRate, outChannels == 2 ? 1 : 4, kbps, Settings.MP3Copyright,
          Settings.MP3CRC, Settings.MP3Original, Settings.MP3Private);
      if (chunk != -1) opened();
      outcome = encode(adapter, chunk);
      break;
    }
  }

  if (sound && !sound->Error().empty()) {
    ShowError("Could not read all of '" + inputPath + "': " + sound->Error());
    outcome.converted = false;
  }
  // Tags go in once the encoder has closed the file, before it is put in place: a file whose tags
  // failed is not converted.
  if (outcome.converted && !tagger.WriteTags(writePath)) outcome.converted = false;
  if (whole && outcome.converted) {
    std::string placed = outputPath;
    bool ok = true;
    if (rule == ExistingOutputRule::Number) {
      placed = temporary.PlaceNumbered(outputPath, !numbered, taken);
      ok = !placed.empty();
    } else if (rule == ExistingOutputRule::Skip || !before) {
      // Nothing stood there: whatever stands there now came meanwhile. Kept when skipping.
      ok = temporary.Place(placeAt, false);
      if (!ok && errno == EEXIST && rule == ExistingOutputRule::Overwrite) {
        observer_.OutputReplacedAnother(inputPath, outputPath);
        ok = temporary.Place(placeAt, true);
      }
    } else {
      if (EntryIdOf(placeAt) != before) observer_.OutputReplacedAnother(inputPath, outputPath);
      ok = temporary.Place(placeAt, true);
    }
    if (!ok) {
      const int error = errno;
      ShowError(error == EEXIST && rule == ExistingOutputRule::Skip
                    ? "The output '" + outputPath + "' appeared meanwhile and is kept"
                : error == EEXIST ? "Every numbered name beside '" + outputPath + "' is taken"
                                  : "Could not put the output in place.\n" + outputPath + ": " +
                                        std::strerror(error));
      return false;
    }
    outputPath = placed;
    // Later outputs of the run are compared with the file now placed.
    written_.push_back({FileIdOf(outputPath), ResolvedPath(outputPath), source, inputPath});
  }
  if (!whole && outcome.opened && !outcome.converted) {
    observer_.OutputIncomplete(inputPath, outputPath);
  }
  if (sound && outcome.converted) {
    if (sound->Clipped() > 0) observer_.SamplesClipped(inputPath, sound->Clipped());
    // Damage explains a shortfall; without a declared length the data ends where it ends.
    const double rate = sound->Info().sampleRate;
    const double declared = lengthKnown ? double(frames) / rate : -1;
    if (sound->DamagedFrames() > 0) {
      observer_.FramesDamaged(inputPath, sound->DamagedFrames(), double(outcome.done) / rate,
                              declared);
    } else if (outcome.dataEnded && lengthKnown) {
      observer_.DataEndedEarly(inputPath, double(outcome.done) / rate, declared);
    }
  } else if (outcome.converted && outcome.dataEnded) {
    const double bytesPerSecond = double(header.sampleRate) *
                                  std::max<unsigned>(header.channels, 1) *
                                  (header.bitsPerSample == 8 ? 1 : 2);
    const double scale = bytesPerSecond > 0 ? 1 / bytesPerSecond : 0;
    observer_.DataEndedEarly(inputPath, double(outcome.done) * scale,
                             double(header.dataSize) * scale);
  }
  if (outcome.converted) observer_.OutputPlaced(inputPath, outputPath);
  tagger.End(outcome.converted, outputPath);
  return outcome.converted;
}

}  // namespace sonnetrix
