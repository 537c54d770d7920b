/*
 * Writes tags and ReplayGain values into converted outputs. A FileTagger serves one file: Start
 * makes its meter, WriteTags writes the tags and track gain, and End reports to the shared TagRun,
 * whose FileEnded counts down the folder's outstanding files. The call that ends a folder's last
 * file settles the album, since an album gain needs the meters of the whole folder. WriteTags has
 * to come before End, which gives the meter away in album mode. Finish settles what a stopped run
 * left behind.
 */
#include "tags/FileTagger.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>

#include "platform/Messages.h"
#include "platform/Paths.h"
#include "tags/OutputTags.h"
#include "tags/SourceTags.h"

namespace sonnetrix {

namespace {

void ShowError(const std::string& text) {
  Messages().MessageBox(text, "Error");
}

// to_chars ignores the locale, so the decimal separator is a point whatever the user's language:
// Fixed(-6.5, 2) gives "-6.50".
std::string Fixed(double value, int decimals) {
  char text[64];
  const auto result =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  return std::string(text, result.ptr);
}

}  // namespace

// Matching ignores case and maps two aliases, so "year" gives "DATE"; an empty result means that
// the key is neither an alias nor in kCopiedTagKeys.
std::string CanonicalTagKey(std::string_view key) {
  std::string upper(key);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "TRACK") return "TRACKNUMBER";
  if (upper == "YEAR") return "DATE";
  for (std::string_view known : kCopiedTagKeys) {
    if (upper == known) return upper;
  }
  return "";
}

std::string FormatGain(double db) {
  return Fixed(db, 2) + " dB";
}

std::string FormatPeak(double peak) {
  return Fixed(peak, 6);
}

TagPlan TagPlan::FromSettings(const MoreSettings& more) {
  TagPlan plan;
  plan.copy = more.CopyTags == 1;
  // The clamp keeps the cast within 0 to 2 even for a record that was never range-checked: 5
  // becomes 2, -1 becomes 0.
  plan.replayGain = static_cast<ReplayGainMode>(std::clamp(more.ReplayGain, 0, 2));
  return plan;
}

TagRun::TagRun(TagPlan plan, AudioFormat format, const std::vector<std::string>& outputPaths)
    : plan_(std::move(plan)), format_(format) {
  if (plan_.replayGain != ReplayGainMode::Album) return;
  for (const std::string& path : outputPaths) {
    Album& album = albums_[AlbumKey(path)];
    // pending counts every listing, files only distinct paths: a path listed twice adds 2 to
    // pending and 1 to files, so both endings are awaited but one measurement is enough.
    ++album.pending;
    // A source listed twice is converted once.
    if (order_.try_emplace(path, order_.size()).second) ++album.files;
  }
  for (auto& [key, album] : albums_) album.folder = key;
}

// These outputs raise files but not pending: nothing waits for them, yet the measured count falls
// short, which withholds the album gain. The call has to precede the folder's last FileEnded,
// after which its entry is gone.
void TagRun::ConvertedElsewhere(const std::vector<std::string>& outputPaths) {
  if (plan_.replayGain != ReplayGainMode::Album) return;
  std::lock_guard lock(mutex_);
  for (const std::string& path : outputPaths) {
    // Only folders this run converts into have an album to leave out.
    const auto found = albums_.find(AlbumKey(path));
    if (found == albums_.end()) continue;
    ++found->second.files;
    ++found->second.elsewhere;
  }
}

TagRun::~TagRun() = default;

std::string TagRun::AlbumKey(const std::string& outputPath) {
  // The folder the output is named in, whatever its folder links: not the folder a link at the
  // output's own name leads to, which is no part of the album as the user sees it.
  const std::string folder = ExtractFilePath(outputPath);
  std::string key = ResolvedPath(folder.empty() ? "." : folder);
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

void TagRun::LeftOut(const std::string& why) {
  if (listener_) {
    listener_->AlbumLeftOut(why);
  } else {
    Messages().MessageBox(why, "Warning");
  }
}

void TagRun::Settled(const std::string& inputPath, const std::string& placedAt,
                     const std::string& problem) {
  if (listener_) {
    listener_->AlbumSettled(inputPath, placedAt, problem);
  } else if (!problem.empty()) {
    ShowError(problem);
  }
}

void TagRun::FileEnded(const std::string& inputPath, const std::string& outputPath,
                       const std::string& placedAt, std::unique_ptr<LoudnessMeter> meter) {
  if (plan_.replayGain != ReplayGainMode::Album) return;
  Album album;
  {
    std::lock_guard lock(mutex_);
    const auto found = albums_.find(AlbumKey(outputPath));
    if (found == albums_.end() || found->second.pending == 0) return;
    found->second.ended.push_back({order_.at(outputPath), inputPath, placedAt, std::move(meter)});
    if (--found->second.pending > 0) return;
    // Taking the album out of the map under the lock makes this thread its sole owner, so the tag
    // writing in Settle runs unlocked and other files can end meanwhile.
    album = std::move(found->second);
    albums_.erase(found);
  }
  Settle(std::move(album), nullptr);
}

void TagRun::Finish() {
  std::map<std::string, Album> unsettled;
  {
    std::lock_guard lock(mutex_);
    // After the swap a late FileEnded finds no album and returns, so no folder is settled twice.
    unsettled.swap(albums_);
  }
  for (auto& [key, album] : unsettled) {
    if (!album.ended.empty()) {
      Settle(std::move(album), "the run was stopped before all of its sources were converted");
    }
  }
}

void TagRun::Settle(Album album, const char* stopped) {
  // The folder's files have all ended: no worker touches their outputs any more.
  const std::size_t measured = static_cast<std::size_t>(std::count_if(
      album.ended.begin(), album.ended.end(), [](const Ended& e) { return e.meter != nullptr; }));
  std::vector<std::string> problems(album.ended.size());
  if (measured == 0) {
    // Nothing of the folder was converted: there is no album to speak of.
  } else if (measured < album.files) {
    // A gain over part of an album would differ from the whole album's: none rather than a wrong
    // one.
    std::string why = album.folder + "/: warning: no album gain: ";
    if (stopped) {
      why += stopped;
    } else {
      why += "only " + std::to_string(measured) + " of its " + std::to_string(album.files) +
             " sources were converted in this run";
      if (album.elsewhere > 0) {
        why += " (" + std::to_string(album.elsewhere) + " of them are not converted by this run)";
      }
    }
    LeftOut(why);
  } else {
    // The album plays in the run's order, whatever order the files ended in.
    std::sort(album.ended.begin(), album.ended.end(),
              [](const Ended& a, const Ended& b) { return a.order < b.order; });
    std::vector<const LoudnessMeter*> meters;
    // The raw pointers stay valid because album owns the meters until Settle returns.
    for (const Ended& e : album.ended) meters.push_back(e.meter.get());
    if (const std::optional<ReplayGain> gain = LoudnessMeter::Album(meters)) {
      const TagFields fields = {{std::string(kAlbumGainKey), FormatGain(gain->gain)},
                                {std::string(kAlbumPeakKey), FormatPeak(gain->peak)}};
      for (std::size_t i = 0; i < album.ended.size(); ++i) {
        const std::string& path = album.ended[i].placedAt;
        const std::string problem =
            WriteOutputTags(path, format_, fields, false, TagWriteMode::Replace);
        if (!problem.empty()) {
          problems[i] = "Could not write the album gain to '" + path + "': " + problem;
        }
      }
    }
  }
  // Runs for every outcome above, so files that got no album gain are reported as settled too.
  for (std::size_t i = 0; i < album.ended.size(); ++i) {
    Settled(album.ended[i].inputPath, album.ended[i].placedAt, problems[i]);
  }
}

FileTagger::FileTagger(TagRun& run, std::string inputPath, std::string outputPath)
    : run_(run), input_(std::move(inputPath)), output_(std::move(outputPath)) {}

// A file that never reached End still has to be counted, or its folder would stay pending until
// Finish. Settling may throw, and an exception leaving a destructor ends the process, so it is
// shown instead.
FileTagger::~FileTagger() {
  if (ended_) return;
  try {
    run_.FileEnded(input_, output_, output_, nullptr);
  } catch (const std::exception& error) {
    ShowError(error.what());
  }
}

void FileTagger::Start(unsigned long sampleRate, unsigned channels) {
  if (run_.Plan().replayGain != ReplayGainMode::None) {
    meter_ = std::make_unique<LoudnessMeter>(channels, sampleRate);
  }
}

bool FileTagger::WriteTags(const std::string& writtenAt) {
  const TagPlan& plan = run_.Plan();
  if (!plan.Active()) return true;
  TagFields fields;
  if (plan.copy) {
    std::string warning;
    fields = ReadSourceTags(input_, &warning);
    if (!warning.empty()) Messages().MessageBox(warning, "Warning");
  }
  // Overrides come after the source's tags, and the measured gain after both, so the later one
  // wins for a shared key.
  for (const auto& [key, value] : plan.overrides) fields[key] = value;
  // Taken before the gain is added: gain values alone do not count as real tags and leave
  // permitted placeholders in place.
  const bool tagged = std::any_of(fields.begin(), fields.end(),
                                  [](const auto& field) { return !field.second.empty(); });
  if (meter_) {
    if (const std::optional<ReplayGain> gain = meter_->Track()) {
      fields[std::string(kTrackGainKey)] = FormatGain(gain->gain);
      fields[std::string(kTrackPeakKey)] = FormatPeak(gain->peak);
    }
  }
  // The Ogg adapter's placeholders give way to real tags, and never stay where the run wants none.
  const bool dropPlaceholders = run_.Format() == AudioFormat::OGG && (tagged || !plan.placeholders);
  std::string problem;
  if (!fields.empty() || dropPlaceholders) {
    problem =
        WriteOutputTags(writtenAt, run_.Format(), fields, dropPlaceholders, TagWriteMode::InPlace);
  }
  if (!problem.empty()) {
    ShowError("Could not write the tags of '" + output_ + "': " + problem);
    return false;
  }
  return true;
}

void FileTagger::End(bool converted, const std::string& placedAt) {
  // Set first, so that the destructor does not report the file a second time if FileEnded throws.
  ended_ = true;
  // A failed file passes no meter, which leaves the folder's measured count short.
  const bool album = converted && run_.Plan().replayGain == ReplayGainMode::Album;
  run_.FileEnded(input_, output_, placedAt, album ? std::move(meter_) : nullptr);
}

}  // namespace sonnetrix
