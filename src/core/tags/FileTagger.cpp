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

std::string Fixed(double value, int decimals) {
  char text[64];
  const auto result =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  return std::string(text, result.ptr);
}

}  // namespace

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
  plan.replayGain = static_cast<ReplayGainMode>(std::clamp(more.ReplayGain, 0, 2));
  return plan;
}

TagRun::TagRun(TagPlan plan, AudioFormat format, const std::vector<std::string>& outputPaths)
    : plan_(std::move(plan)), format_(format) {
  if (plan_.replayGain != ReplayGainMode::Album) return;
  for (const std::string& path : outputPaths) {
    ++albums_[AlbumKey(path)].pending;
    order_.try_emplace(path, order_.size());
  }
}

TagRun::~TagRun() = default;

std::string TagRun::AlbumKey(const std::string& outputPath) {
  return ExtractFilePath(ResolvedPath(outputPath));
}

void TagRun::FileEnded(const std::string& outputPath, const std::string& placedAt,
                       std::unique_ptr<LoudnessMeter> meter) {
  if (plan_.replayGain != ReplayGainMode::Album) return;
  Album album;
  {
    std::lock_guard lock(mutex_);
    const auto found = albums_.find(AlbumKey(outputPath));
    if (found == albums_.end() || found->second.pending == 0) return;
    if (meter)
      found->second.measured.push_back({order_.at(outputPath), placedAt, std::move(meter)});
    if (--found->second.pending > 0) return;
    album = std::move(found->second);
    albums_.erase(found);
  }
  // The folder's last file: the others are done and no worker touches their outputs any more.
  // The album plays in the run's order, whatever order the files ended in.
  std::sort(album.measured.begin(), album.measured.end(),
            [](const Measured& a, const Measured& b) { return a.order < b.order; });
  std::vector<const LoudnessMeter*> meters;
  for (const Measured& m : album.measured) meters.push_back(m.meter.get());
  const std::optional<ReplayGain> gain = LoudnessMeter::Album(meters);
  if (!gain) return;
  const TagFields fields = {{std::string(kAlbumGainKey), FormatGain(gain->gain)},
                            {std::string(kAlbumPeakKey), FormatPeak(gain->peak)}};
  for (const Measured& m : album.measured) {
    const std::string& path = m.outputPath;
    const std::string problem = WriteOutputTags(path, format_, fields, false);
    if (!problem.empty()) {
      ShowError("Could not write the album gain to '" + path + "': " + problem);
    }
  }
}

FileTagger::FileTagger(TagRun& run, std::string inputPath, std::string outputPath)
    : run_(run), input_(std::move(inputPath)), output_(std::move(outputPath)) {}

FileTagger::~FileTagger() {
  if (ended_) return;
  try {
    run_.FileEnded(output_, output_, nullptr);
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
  if (plan.copy) fields = ReadSourceTags(input_);
  for (const auto& [key, value] : plan.overrides) fields[key] = value;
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
    problem = WriteOutputTags(writtenAt, run_.Format(), fields, dropPlaceholders);
  }
  if (!problem.empty()) {
    ShowError("Could not write the tags of '" + output_ + "': " + problem);
    return false;
  }
  return true;
}

void FileTagger::End(bool converted, const std::string& placedAt) {
  ended_ = true;
  const bool album = converted && run_.Plan().replayGain == ReplayGainMode::Album;
  run_.FileEnded(output_, placedAt, album ? std::move(meter_) : nullptr);
}

}  // namespace sonnetrix
