/*
 * Turns arbitrary bytes into checks on the program's parsers and its conversion worker. Most
 * harnesses write their input to a file in a per-process scratch folder, run the real code on it
 * and compare the outcome with a rule or with a second, independent implementation kept here. A
 * broken rule ends in Fail, which aborts the process so that the fuzzer or the test run notices.
 * Input that the code under test properly refuses is no failure, and the harness then returns
 * early or compares the refusal. Scratch file names are reused from run to run, so harnesses must
 * not run in parallel within one process.
 */
#include "Harnesses.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>

#include "conversion/ConvertThread.h"
#include "platform/IniFile.h"
#include "platform/IntParse.h"
#include "platform/Messages.h"
#include "platform/VersionStamp.h"
#include "tags/SourceTags.h"
#include "wave/Waveinf.h"

#ifndef SONNETRIX_FAKES_DIR
#error "SONNETRIX_FAKES_DIR names the folder of the fake encoder libraries"
#endif

namespace sonnetrix::fuzz {

namespace {

// Aborting skips the destructors of static objects, so the scratch folder with the offending file
// stays behind after a failure.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "property failed: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Swallows every message: the harnesses check behaviour, not wording, and must not flood the log.
class QuietMessages : public MessageService {
 public:
  void ShowMessage(const std::string&) override {}
  void MessageBox(const std::string&, const std::string&) override {}
  void ShowException(const std::string&) override {}
};

// The statics are set up on the first call only. installed is built after quiet and therefore
// destroyed before it, so it never refers to a dead object.
QuietMessages& Quiet() {
  static QuietMessages quiet;
  static ScopedMessageService installed(quiet);
  return quiet;
}

// A folder for this process's scratch files, removed when the process ends normally.
class Scratch {
 public:
  Scratch() {
    // On Linux /dev/shm is held in memory, which spares the disk the many small files of a fuzzing
    // run.
    const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/sonnetrix-fuzz-XXXXXX";
    // mkdtemp replaces the X characters in place, hence the writable buffer; pattern then holds
    // the real folder name.
    if (!mkdtemp(pattern.data())) Fail("cannot create a scratch folder");
    path_ = pattern;
  }
  ~Scratch() {
    // The overload with an error code reports failure without throwing, which matters inside a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string WriteScratch(const std::string& name, std::string_view bytes) {
  const std::string path = ScratchDir() + "/" + name;
  // Truncation removes what a longer input left under the same name. The stream is closed on
  // return, so the caller can open the file at once.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) Fail("cannot write " + path);
  return path;
}

// A file that cannot be opened reads as empty, so a source that was deleted counts as changed
// unless its input was empty.
std::string ReadScratch(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string_view View(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

class NullObserver : public ConvertObserver {
 public:
  void FileStarted(const std::string&) override {}
  void ProgressChanged(int current, int total) override {
    if (current < 0 || current > 100 || total < 0 || total > 100) Fail("progress out of range");
  }
  void RunFinished() override {}
};

// Independent reading of the integer syntax: blanks, sign, "$" or "0x" hexadecimal, digits only,
// the value within int.
std::optional<int> ExpectedInt(std::string_view text) {
  // Example: " -0x1F" skips the blank, notes the sign, drops the prefix and yields -31. Blanks are
  // skipped only at the front, so "7 " is rejected.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (text.substr(i).starts_with("$")) {
    base = 16;
    i += 1;
  } else if (text.substr(i).starts_with("0x") || text.substr(i).starts_with("0X")) {
    base = 16;
    i += 2;
  }
  const std::string_view digits = text.substr(i);
  // Catches a bare sign or prefix such as "-", "$" or "0x", as well as blank text.
  if (digits.empty()) return std::nullopt;
  long long value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    value = value * base + d;
    // Stopping here keeps the next multiplication far below the limit of long long, however many
    // digits follow. Leading zeros do no harm.
    if (value > 1LL << 32) return std::nullopt;
  }
  if (negative) value = -value;
  // Checked after the sign is applied, so -2147483648 passes and 2147483648 does not. Hexadecimal
  // gets no wraparound: "$FFFFFFFF" is rejected.
  if (value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

std::string_view TrimBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// A value as the reader gives it back: trimmed, and one pair of enclosing double quotes dropped.
std::string_view ReadBackValue(std::string_view value) {
  value = TrimBlanks(value);
  // The size check keeps a lone quote from counting as a pair. Blanks inside the quotes survive,
  // and of two nested pairs only the outer one goes.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

// Well-formed UTF-8 (shortest forms, no surrogates, nothing past U+10FFFF), read independently of
// the reader's own check.
bool WellFormedUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned c = p[i];
    std::size_t length;
    unsigned low = 0x80, high = 0xBF;  // the range of the second byte
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      // The second byte's range is narrowed for four lead bytes. After E0 and F0 a higher minimum
      // rules out overlong forms; after ED the maximum 9F rules out surrogates (ED A0 80 would be
      // U+D800); after F4 the maximum 8F stops at U+10FFFF.
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      // Reached by a stray continuation byte, by C0 and C1, which could only start overlong forms,
      // and by F5 and above.
      return false;
    }
    // The length test must come first, as it keeps a sequence cut off at the end of the text from
    // being read past its last byte.
    if (i + length > n || p[i + 1] < low || p[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

std::string ScratchDir() {
  // Created on first use and shared by all harnesses in the process.
  static Scratch scratch;
  return scratch.path();
}

void WaveInfo(const std::uint8_t* data, std::size_t size) {
  Quiet();
  const std::string path = WriteScratch("in.wav", View(data, size));
  // The qualified name is needed because the harness function of the same name hides the type
  // here.
  sonnetrix::WaveInfo info;
  if (!ReadWaveInfo(path, info)) return;
  if (info.Channels <= 0 || (info.BitsPerSample != 8 && info.BitsPerSample != 16)) {
    Fail("admitted a file with no channels or another sample width");
  }
  if (ReadScratch(path) != View(data, size)) Fail("the reader changed its file");
}

void Worker(const std::uint8_t* data, std::size_t size) {
  Quiet();
  const std::string input = WriteScratch("in.wav", View(data, size));
  NullObserver observer;
  {
    // The paths and settings are filled in before Resume, and the block destroys the worker before
    // the source is compared. Whether the conversion succeeded is not checked, since most inputs
    // are not valid audio.
    TConvertThread worker(true, observer);
    worker.InputPaths = {input};
    worker.LibraryDir = SONNETRIX_FAKES_DIR "/recorder";
    worker.Settings.OutputFormat = AudioFormat::MP3;
    worker.Resume();
    worker.WaitFor();
  }
  if (ReadScratch(input) != View(data, size)) Fail("the worker changed its source");
}

void Ini(const std::uint8_t* data, std::size_t size) {
  const std::string_view all = View(data, size);
  std::string_view fields[3];
  std::size_t pos = 0;
  for (auto& field : fields) {
    const std::size_t end = all.find('\0', pos);
    // Input with fewer than three NUL bytes cannot be split and is skipped. The file's bytes after
    // the third NUL may contain more of them.
    if (end == std::string_view::npos) return;
    field = all.substr(pos, end - pos);
    pos = end + 1;
  }
  const std::string section(fields[0]), key(fields[1]), value(fields[2]);
  const std::string before(all.substr(pos));
  const std::string path = WriteScratch("settings.ini", before);

  ReadPrivateProfileString(section, key, "", path);  // any file must read without harm
  const bool written = WritePrivateProfileString(section, key, value, path);
  const std::string after = ReadScratch(path);
  if (!written) {
    // The writer may refuse a section, key or value, but then the file must be untouched.
    if (after != before) Fail("a refused write changed the file");
    return;
  }
  // Everything before and after one line of the old file is kept byte for byte.
  std::size_t prefix = 0;
  while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix]) {
    ++prefix;
  }
  std::size_t suffix = 0;
  // Both bounds subtract the prefix so that the two matches cannot overlap. From "k=1\n" to
  // "k=22\n" the prefix is "k=", the suffix "\n" and the removed part "1". A pure insertion
  // removes nothing.
  while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
         before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix]) {
    ++suffix;
  }
  const std::string_view removed =
      std::string_view(before).substr(prefix, before.size() - prefix - suffix);
  if (removed.find_first_of("\r\n") != std::string_view::npos) {
    Fail("the write changed more than one line");
  }

  // The unusual default tells a missing key from one stored with an empty value; with "" as
  // default a lost empty value would go unnoticed.
  const std::string back = ReadPrivateProfileString(section, key, "\x01unset", path);
  if (back != ReadBackValue(value)) Fail("the key reads back as '" + back + "'");
}

void IntParse(const std::uint8_t* data, std::size_t size) {
  const std::string text(View(data, size));
  const std::optional<int> expected = ExpectedInt(text);
  std::optional<int> got;
  try {
    // On a syntax error got stays empty, which matches an empty expected value. Any other
    // exception escapes and ends the run.
    got = StrToInt(text);
  } catch (const IntegerSyntaxError& error) {
    // what() is a C string: it shows the text up to its first NUL.
    const std::string shown = text.substr(0, text.find('\0'));
    if (std::string_view(error.what()).find(shown) == std::string_view::npos) {
      Fail("the error does not quote the text");
    }
  }
  if (got != expected) Fail("parsed differently from the syntax");
}

void VersionStamp(const std::uint8_t* data, std::size_t size) {
  const std::string path = WriteScratch("lib.so", View(data, size));
  // The result is not judged; the harness only requires that the call returns normally on any
  // bytes.
  const auto version = ReadVersionStamp(path);
  (void)version;
}

void SourceTags(const std::uint8_t* data, std::size_t size) {
  const std::string path = WriteScratch("in.src", View(data, size));
  std::string warning;
  const TagFields fields = ReadSourceTags(path, &warning);
  for (const auto& [key, value] : fields) {
    // An unknown key is a failure in itself, whatever its value. The value checks below then allow
    // a size of exactly 1048576 bytes.
    if (std::find(kCopiedTagKeys.begin(), kCopiedTagKeys.end(), key) == kCopiedTagKeys.end()) {
      Fail("returned a field that is not copied: " + key);
    }
    if (value.empty()) Fail("returned an empty value for " + key);
    if (value.size() > (std::size_t{1} << 20)) Fail("returned a value over 1 MiB for " + key);
    if (!WellFormedUtf8(value)) Fail("returned a value that is not UTF-8 for " + key);
  }
  if (ReadScratch(path) != View(data, size)) Fail("the reader changed its file");
}

}  // namespace sonnetrix::fuzz
