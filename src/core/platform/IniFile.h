#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sonnetrix {

// Private-profile INI access with the Windows rules: section and key names compare without regard
// to case, blanks around names and values are trimmed, one pair of double quotes enclosing a value
// is dropped on reading, and the first matching key of the first matching section wins. Lines may
// end in LF, CR LF or a lone CR, the last one may lack its line end, and a UTF-8 byte-order mark
// before the first line is skipped. Keys that stand before the first section header belong to no
// section.

// The largest INI file that is read or written. Settings files are a few hundred bytes; anything
// this large is not one, and is never loaded into memory.
inline constexpr std::size_t kMaxIniFileBytes = std::size_t{1} << 20;

// An INI file's text held in memory, split into lines once; every key is read from it.
class IniDocument {
 public:
  IniDocument() = default;
  explicit IniDocument(std::string text);

  // The value of [section] key; `fallback` when there is no such key.
  std::string Read(std::string_view section, std::string_view key, std::string_view fallback) const;

  // Sets [section] key=value, leaving every other byte of the text as it was: an existing key's
  // line is replaced, a new key goes after the last non-blank line of its section, a new section
  // at the end. New lines take the text's line-end style (LF for an empty text). False, and the
  // text unchanged, when a name or the value cannot stand in an INI line (a line break, an empty
  // key, "=" in the key, "]" in the section).
  bool Write(std::string_view section, std::string_view key, std::string_view value);

  const std::string& Text() const { return text_; }

 private:
  // One line: its text runs from `begin` to `end` (line end excluded), the next line starts at
  // `next`; `end == next` only for a last line without a line end.
  struct Line {
    std::size_t begin, end, next;
  };
  // Where [section] key stands.
  struct Location {
    bool section = false;
    std::size_t sectionLast = 0;  // index of the last non-blank line of the section
    bool key = false;
    std::size_t keyLine = 0;
    std::string_view value;  // trimmed, quotes kept
  };

  Location Find(std::string_view section, std::string_view key) const;

  std::string text_;
  std::vector<Line> lines_;
};

// What reading an INI file found.
enum class IniFileStatus {
  Read,        // the document holds the file's text
  Missing,     // nothing at the path: the document is empty
  NotRegular,  // a folder, FIFO, device or socket, never read (reading could block or never end)
  TooLarge,    // more than kMaxIniFileBytes
  Unreadable,  // opening or reading failed with `error`
};

struct IniFile {
  IniFileStatus status = IniFileStatus::Missing;
  int error = 0;  // errno for Unreadable
  IniDocument document;
};

// Reads the file at `path` whole, once. Only a regular file is opened, and without waiting, so a
// FIFO slipped in after the check does not block either.
IniFile ReadIniFile(const std::string& path);

// Why a file was not read, for a message ("is not a regular file", "is larger than 1 MiB", "cannot
// be read: <reason>", "does not exist"); empty for a file that was read.
std::string IniFileProblem(const IniFile& file);

// Rewrites the file at `path` in one atomic replacement: reads it, lets `edit` change the document
// and, when `edit` returns true, writes the whole new text to a sibling temporary file, flushed to
// disk and renamed over the original. A crash, a full disk or a failed edit never leaves a
// half-written or half-edited file. The file keeps its permission bits and owner; a symbolic link
// stays a link and its target is the file replaced. A missing file is created (0666 less the
// umask).
//
// As the profile functions honour a read-only file, an existing file that this user may not write
// is left alone: one the access check refuses, and, since that check never refuses the superuser,
// one without any write permission bit.
//
// False when the file could not be read (see ReadIniFile), may not be written, `edit` failed, the
// new text would exceed kMaxIniFileBytes, or the replacement failed; the file is then unchanged and
// no temporary file remains.
bool UpdateIniFile(const std::string& path, const std::function<bool(IniDocument&)>& edit);

// The value of [section] key in the file at `path`; `fallback` when the file cannot be read (as
// ReadIniFile) or holds no such key.
std::string ReadPrivateProfileString(const std::string& section, const std::string& key,
                                     const std::string& fallback, const std::string& path);

// Sets [section] key=value in the file at `path` (IniDocument::Write through UpdateIniFile).
bool WritePrivateProfileString(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& path);

}  // namespace sonnetrix
