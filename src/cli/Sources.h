#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sonnetrix {

// A file to convert, and the folder it lies in relative to the folder walked to find it (empty for
// a file named directly).
struct Source {
  std::string path;
  std::string relativeDir;
};

// Where the sources come from: the command line's paths, then the lines of a list file.
struct SourceRequest {
  std::vector<std::string> paths;
  std::string filesFrom;  // a file of paths; "-" is standard input; empty for none
  bool nulSeparated = false;
  bool recursive = false;  // folders are walked; without it a folder is an error
  bool wavOnly = false;    // a walk takes WAV files only
};

// The sources, in the order given; each walked folder adds its audio files (by extension), sorted
// by their relative paths, without following links to folders. Problems (an unreadable list, a
// folder without -r, one that cannot be walked) are appended to `problems`, one line each.
std::vector<Source> CollectSources(const SourceRequest& request,
                                   std::vector<std::string>& problems);

// Whether a walked file's name ends in an extension of the audio files the converter reads (of
// WAV files alone with `wavOnly`).
bool HasAudioExtension(const std::string& path, bool wavOnly = false);

// The tag values a name pattern may use; empty when the source has none.
struct NameFields {
  std::string title, artist, album, track, date;
};

// The output path of `source`: in `outputDir` (with its trailing delimiter) or, when that is
// empty, beside the source; named by `pattern` with `extension` (".mp3"…) appended. The pattern's
// fields: {name} (the source's name without extension), {dir} (its relativeDir, with an output
// folder only), {title} (falling back to {name}), {artist}, {album}, {track} (two digits), {date};
// "/" in the pattern makes folders. In a tag's value, characters that are unsafe in a file name on
// common file systems ("/", "\", ":", "*", "?", '"', "<", ">", "|", control characters) become
// "_"; the source's own names are kept as they are. Empty folder names are dropped and "." or ".."
// become "_", so the result always lies in the output folder.
std::string PatternOutputPath(const Source& source, const std::string& pattern,
                              const NameFields& fields, const std::string& outputDir,
                              const std::string& extension);

// Whether `path` belongs to shard `k` of `count`: a hash of its absolute, normal form ("." and
// empty names dropped, ".." after a link taken from where the link leads), so that tasks given one
// list in one folder split it the same way, and "d/x.wav", "d/./x.wav" and "other/../d/x.wav"
// (when they name one file) fall to one shard.
bool InShard(const std::string& path, unsigned k, unsigned count);

}  // namespace sonnetrix
