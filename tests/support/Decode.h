#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sonnetrix::test {

// A file decoded with FFmpeg's libraries, as any player would read it.
struct DecodedAudio {
  bool ok = false;
  std::string error;
  std::string container;    // libavformat's short name: "mp3", "asf", "ogg"
  std::string codec;        // libavcodec's name: "mp3", "wmav2", "vorbis"
  int sampleRate = 0;
  int channels = 0;
  std::int64_t bitRate = 0;  // bit/s as the stream declares it (0 when unknown)
  double containerDuration = 0;  // seconds, as the container reports it
  std::vector<std::vector<float>> planes;  // decoded samples per channel, -1..1
  std::size_t frames() const { return planes.empty() ? 0 : planes[0].size(); }
  double decodedSeconds() const { return sampleRate ? double(frames()) / sampleRate : 0; }
  // Metadata of the container and of the decoded stream (the stream's value wins), keys as FFmpeg
  // gives them: Vorbis comments appear as "TITLE", "ARTIST", "ALBUM", "COMMENT", ...
  std::map<std::string, std::string> tags;
  // Distinct bit rates of the MPEG audio frames (MP3 files only; read from the frame headers).
  std::vector<int> mp3FrameBitrates;
};

DecodedAudio DecodeFile(const std::string& path);

// Frequency (Hz) of the strongest sinusoid in `samples`, searched between 20 Hz and Nyquist,
// to within about 1 Hz.
double DominantFrequency(const std::vector<float>& samples, int sampleRate);
// Root mean square level of `samples`.
double Rms(const std::vector<float>& samples);

}  // namespace sonnetrix::test
