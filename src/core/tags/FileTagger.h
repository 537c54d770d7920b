#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "settings/ConversionSettings.h"
#include "tags/Loudness.h"
#include "tags/TagFields.h"

namespace sonnetrix {

enum class ReplayGainMode { None = 0, Track = 1, Album = 2 };

// What a run does to the tags of its outputs.
struct TagPlan {
  bool copy = false;  // carry the source's tags over
  ReplayGainMode replayGain = ReplayGainMode::None;
  TagFields overrides;  // set on every output (an empty value removes the field)
  // False: whenever a run writes tags, Ogg outputs lose the adapter's placeholder comments. True
  // keeps them on outputs whose source has no tags.
  bool placeholders = true;

  static TagPlan FromSettings(const MoreSettings& more);
  // False when every output stays exactly as its encoder wrote it.
  bool Active() const { return copy || replayGain != ReplayGainMode::None || !overrides.empty(); }
};

// The tagging of one run's outputs, shared by every worker of the run. Album gain covers the
// outputs of the run that share a folder and is written once the last of them has ended, on the
// thread that ended it, whichever worker that is. Thread-safe.
class TagRun {
 public:
  // `outputPaths`: the output of every file of the run, once per file (a path may repeat).
  TagRun(TagPlan plan, AudioFormat format, const std::vector<std::string>& outputPaths);
  ~TagRun();
  TagRun(const TagRun&) = delete;
  TagRun& operator=(const TagRun&) = delete;

  const TagPlan& Plan() const { return plan_; }
  AudioFormat Format() const { return format_; }

 private:
  friend class FileTagger;
  struct Measured {
    std::size_t order;  // of the output in the run
    std::string outputPath;
    std::unique_ptr<LoudnessMeter> meter;
  };
  struct Album {
    std::size_t pending = 0;  // files of the folder not yet ended
    std::vector<Measured> measured;
  };
  // One file of the run has ended; `meter` is its measure when it belongs in the album (its output
  // was converted and tagged, and stands at `placedAt`: its listed `outputPath`, or the numbered
  // name it got beside an existing file). Writes the album gain when it was the folder's last file.
  void FileEnded(const std::string& outputPath, const std::string& placedAt,
                 std::unique_ptr<LoudnessMeter> meter);
  static std::string AlbumKey(const std::string& outputPath);

  const TagPlan plan_;
  const AudioFormat format_;
  std::mutex mutex_;
  std::map<std::string, std::size_t> order_;  // each output's first place in the run
  std::map<std::string, Album> albums_;       // by output folder; guarded by mutex_
};

// One file's part: measures the samples handed to the encoder and tags the output once the encoder
// has closed it. Lives on the worker's stack for the whole file, on the worker's thread; every file
// of the run has one, converted or not, so that the album count is right.
class FileTagger {
 public:
  FileTagger(TagRun& run, std::string inputPath, std::string outputPath);
  ~FileTagger();
  FileTagger(const FileTagger&) = delete;
  FileTagger& operator=(const FileTagger&) = delete;

  // The samples about to flow: interleaved 16-bit frames of `channels` at `sampleRate`.
  void Start(unsigned long sampleRate, unsigned channels);
  // Samples the encoder accepted.
  void Add(std::span<const std::int16_t> samples) {
    if (meter_) meter_->Add(samples);
  }
  // The output is complete and closed, at `writtenAt` (its own name, or the temporary name it has
  // until it is put in place): writes its tags there. False when they could not be written
  // (reported, naming the output); the file is then as the encoder left it.
  bool WriteTags(const std::string& writtenAt);
  // The file has ended, `converted` or not, and its output stands at `placedAt` (under its own
  // name, or a numbered one): counts it for the album (whose gain may be written now, into every
  // output of the folder).
  void End(bool converted, const std::string& placedAt);

 private:
  TagRun& run_;
  const std::string input_;
  const std::string output_;
  std::unique_ptr<LoudnessMeter> meter_;
  bool ended_ = false;
};

// "-6.48 dB" and "0.988373", whatever the process's locale.
std::string FormatGain(double db);
std::string FormatPeak(double peak);

}  // namespace sonnetrix
