#pragma once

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

// True when both paths name one existing file (also through links or hard links).
bool SameFile(const std::string& a, const std::string& b);

}  // namespace sonnetrix
