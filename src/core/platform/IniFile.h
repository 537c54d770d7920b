#pragma once

#include <string>

namespace sonnetrix {

// Private-profile INI access, one key at a time, with the Windows rules: section and key names
// compare without regard to case, blanks around names and values are trimmed, and the first
// matching key of the first matching section wins. Lines may end in LF or CR LF, the last one may
// lack its line end, and a UTF-8 byte-order mark before the first line is skipped. Keys that stand
// before the first section header belong to no section.

// The value of [section] key in the file at `path`; `fallback` when the file cannot be read or
// holds no such key.
std::string ReadPrivateProfileString(const std::string& section, const std::string& key,
                                     const std::string& fallback, const std::string& path);

// Sets [section] key=value in the file at `path`, leaving every other byte of the file as it was:
// an existing key's line is replaced, a new key goes after the last line of its section, a new
// section at the end of the file. New lines take the file's line-end style (LF for a new file).
//
// The file is replaced atomically: the new text goes to a sibling temporary file, which is flushed
// to disk and renamed over the original, so a crash or a full disk never leaves a half-written
// file. The file keeps its permission bits and owner; a symbolic link stays a link and its target
// is the file replaced. The first write creates the file.
//
// False when the file could not be read or written, or when a name or the value cannot stand in
// an INI line (a line break, an empty key, "=" in the key, "]" in the section); the file is then
// unchanged and no temporary file remains.
bool WritePrivateProfileString(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& path);

}  // namespace sonnetrix
