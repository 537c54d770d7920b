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

// Hears how each folder's album gain ends. Called on the worker thread that ended the folder's
// last file, or on the thread that calls TagRun::Finish.
class AlbumListener {
 public:
  virtual ~AlbumListener() = default;
  // The folder's album gain is left out, and `why` (naming the folder). Once per folder.
  virtual void AlbumLeftOut(const std::string& why) = 0;
  // One file of a settled folder, converted or not: `problem` is empty unless its album gain could
  // not be written to `placedAt` (it then says why, naming the output). Every file of the folder
  // that reached a worker gets this once, also when the folder's album gain was left out.
  virtual void AlbumSettled(const std::string& inputPath, const std::string& placedAt,
                            const std::string& problem) = 0;
};

// The tagging of one run's outputs, shared by every worker of the run. Album gain covers the
// outputs of the run that share a folder and is written once the last of them has ended, on the
// thread that ended it, whichever worker that is; only when every source of the folder in the
// run's list was converted and measured, else it is left out with one warning. Thread-safe.
class TagRun {
 public:
  // `outputPaths`: the output of every file the run converts, once per file (a path may repeat).
  TagRun(TagPlan plan, AudioFormat format, const std::vector<std::string>& outputPaths);
  ~TagRun();
  TagRun(const TagRun&) = delete;
  TagRun& operator=(const TagRun&) = delete;

  const TagPlan& Plan() const { return plan_; }
  AudioFormat Format() const { return format_; }

  // Without a listener, failures and warnings go to Messages(). Set before the first file starts;
  // the listener outlives the run's files.
  void SetListener(AlbumListener* listener) { listener_ = listener; }
  // The outputs of sources of the run's list that it does not convert (refused, another shard's):
  // their folders get no album gain. Before the first file starts.
  void ConvertedElsewhere(const std::vector<std::string>& outputPaths);
  // Once no worker runs any more: folders some of whose files never ended (the run was stopped)
  // get no album gain, and their warning.
  void Finish();

 private:
  friend class FileTagger;
  struct Ended {
    std::size_t order;  // of the output in the run
    std::string inputPath;
    std::string placedAt;
    std::unique_ptr<LoudnessMeter> meter;  // null when not converted
  };
  struct Album {
    std::string folder;
    std::size_t files = 0;      // outputs of the run's list in the folder
    std::size_t pending = 0;    // files of the folder not yet ended
    std::size_t elsewhere = 0;  // sources the run does not convert
    std::vector<Ended> ended;
  };
  // One file of the run has ended; `meter` is its measure when it belongs in the album (its output
  // was converted and tagged, and stands at `placedAt`: its listed `outputPath`, or the numbered
  // name it got beside an existing file). Writes the album gain when it was the folder's last file.
  void FileEnded(const std::string& inputPath, const std::string& outputPath,
                 const std::string& placedAt, std::unique_ptr<LoudnessMeter> meter);
  // The folder's files are all ended (or will never be): writes its album gain or leaves it out.
  void Settle(Album album, const char* stopped);
  void LeftOut(const std::string& why);
  void Settled(const std::string& inputPath, const std::string& placedAt,
               const std::string& problem);
  static std::string AlbumKey(const std::string& outputPath);

  const TagPlan plan_;
  const AudioFormat format_;
  AlbumListener* listener_ = nullptr;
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
  // The output is complete and closed, at `writtenAt` (the temporary name it has until it is put
  // in place, or its own name when it is written in place): writes its tags into that file, in
  // place. False when they could not be written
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
