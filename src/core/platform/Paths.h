#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sonnetrix {

// Native path delimiters. A file name is the text after the last delimiter.
#ifdef _WIN32
inline constexpr char PathDelimiter = '\\';
inline constexpr std::string_view PathDelimiters = "\\:";
#else
inline constexpr char PathDelimiter = '/';
inline constexpr std::string_view PathDelimiters = "/";
#endif

// "/music/a.wav" -> "a.wav"
std::string ExtractFileName(std::string_view path);
// "/music/a.wav" -> "/music/" (up to and including the last delimiter; "" when there is none)
std::string ExtractFilePath(std::string_view path);
// "/music/take.one.wav" -> ".wav"; "" when the last '.' is followed by a delimiter or absent.
std::string ExtractFileExt(std::string_view path);
// Replaces the extension (as ExtractFileExt finds it) by `ext`, or appends `ext` when there is
// none.
std::string ChangeFileExt(std::string_view path, std::string_view ext);
// `folder` with a delimiter appended unless it already ends with one.
std::string IncludeTrailingPathDelimiter(std::string_view folder);

// Full path of the running executable, and its folder with the trailing delimiter.
std::string ExePath();
std::string ExeDir();
// The per-user temporary folder, with the trailing delimiter.
std::string TempDir();
// The user's documents folder with the trailing delimiter, as `xdg-user-dir DOCUMENTS` finds it:
// XDG_DOCUMENTS_DIR of $XDG_CONFIG_HOME/user-dirs.dirs (~/.config by default), else the home
// folder. Whether the folder exists is not checked.
std::string DocumentsDir();
// The user's configuration folder without a trailing delimiter: $XDG_CONFIG_HOME when it is an
// absolute path, else ~/.config; empty when neither is known.
std::string ConfigHomeDir();
// True when this process can create files in `folder`. Found by creating (and removing) a file
// there, so whatever stops a write counts (read-only mounts, immutable folders), also for root.
bool FolderWritable(const std::string& folder);
// The per-user folder for run-time files that nobody else may create or replace entries in, and
// that this process can write to. The first that qualifies of: $XDG_RUNTIME_DIR; a folder recorded
// in $XDG_CACHE_HOME/sonnetrix/runtime-folder; $TMPDIR/sonnetrix-<uid> (created 0700 on first
// use); a new folder made with mkdtemp in $TMPDIR (or /tmp) and recorded, for when someone else
// holds the usual name. Every process of the user with the same environment gets the same
// folder. With the trailing delimiter; empty when none can be had.
std::string PrivateRuntimeDir();

// True when both paths name one existing file (also through links or hard links).
bool SameFile(const std::string& a, const std::string& b);

// What makes an existing file itself, whichever name or link reaches it.
struct FileId {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  auto operator<=>(const FileId&) const = default;
};
// The file `path` names (following links), or nothing when it does not exist.
std::optional<FileId> FileIdOf(const std::string& path);
// `path` made absolute with every link and "." or ".." resolved; the path as given when that fails.
// A link whose target does not exist yet is followed too: a file created through it lands at the
// target, so two names that lead there are one output before either exists.
std::string ResolvedPath(const std::string& path);
// True when `path` (following links) names something that exists and is not a regular file: a
// folder, a FIFO, a device, a socket. Looks without opening, so it never blocks.
bool NamesNonRegularFile(const std::string& path);

}  // namespace sonnetrix
