// The INI layer, the integer syntax and the settings file's keys.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>

#include "platform/IniFile.h"
#include "platform/IntParse.h"
#include "platform/Paths.h"
#include "settings/SettingsFile.h"
#include "support/ScopedEnv.h"
#include "support/WavFixture.h"

namespace sonnetrix::test {
// While set, fsync fails on regular files (see the definition of fsync at the end).
std::atomic<bool> g_failFsyncOfFiles{false};
}  // namespace sonnetrix::test

namespace sonnetrix {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string WithLineEnds(std::string text, const std::string& eol) {
  if (eol == "\n") return text;
  std::string out;
  for (char c : text) out += c == '\n' ? eol : std::string(1, c);
  return out;
}

std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(IntParse, AcceptsBlanksSignDecimalAndHexadecimal) {
  const std::pair<const char*, int> valid[] = {
      {"0", 0},
      {"12", 12},
      {"  7", 7},
      {"\t7", 7},
      {"+5", 5},
      {"-1", -1},
      {" -3", -3},
      {"007", 7},
      {"$1F", 31},
      {"$1f", 31},
      {"0x1f", 31},
      {"0X10", 16},
      {"-$10", -16},
      {"-0x10", -16},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"$7FFFFFFF", INT_MAX},
  };
  for (const auto& [text, value] : valid) EXPECT_EQ(StrToInt(text), value) << text;

  const char* invalid[] = {"",          " ",    "abc",        "12a",         "1 2",
                           "7 ",        "0x",   "$",          "-",           "+-1",
                           "1.5",       "0x-1", "2147483648", "-2147483649", "$80000000",
                           "$FFFFFFFF", "1e3",  "x10",        "- 1"};
  for (const char* text : invalid) {
    EXPECT_THROW(StrToInt(text), IntegerSyntaxError) << '"' << text << '"';
  }
  try {
    StrToInt("abc");
    FAIL();
  } catch (const IntegerSyntaxError& e) {
    EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
  }
}

// One file read through every combination of line ends, final newline and byte-order mark.
TEST(IniFile, ReadsWithThePrivateProfileRules) {
  const std::string body =
      "Loose=outside\n"
      "[General]\n"
      "OutputFormat = 3 \n"
      "  customdir=1\n"
      "Empty=\n"
      "Dup=first\n"
      "Dup=second\n"
      "; a comment\n"
      "\n"
      "[ mp3 ]\n"
      "Bitrate=5\n"
      "[General]\n"
      "Late=ignored\n"
      "[WMA]\n"
      "Path=/home/\xC3\xBC/M\xC3\xBCsik/\n"
      "Equals=a=b\n"
      "Quoted = \"/home/me/My Music\" \n"
      "Flag=\"1\"\n"
      "Blank=\" a \"\n"
      "Twice=\"\"x\"\"\n"
      "Open=\"x\n"
      "Inner=a \"b\"\n"
      "Lone=\"\n"
      "Last=end";
  struct Case {
    const char *section, *key, *expected;
  };
  const Case cases[] = {
      {"General", "OutputFormat", "3"},  // blanks around names and values trimmed
      {"GENERAL", "CustomDir", "1"},     // names without regard to case
      {"General", "Empty", ""},          // an empty value is not the fallback
      {"General", "Dup", "first"},       // the first key wins
      {"General", "Late", "?"},          // only the first section of a name is searched
      {"General", "Loose", "?"},         // a key before any section belongs to none
      {"General", "; a comment", "?"},
      {"MP3", "bitrate", "5"},
      {"WMA", "Path", "/home/\xC3\xBC/M\xC3\xBCsik/"},  // UTF-8 passes through
      {"WMA", "Equals", "a=b"},
      {"WMA", "Quoted", "/home/me/My Music"},  // one pair of enclosing double quotes dropped
      {"WMA", "Flag", "1"},
      {"WMA", "Blank", " a "},
      {"WMA", "Twice", "\"x\""},
      {"WMA", "Open", "\"x"},
      {"WMA", "Inner", "a \"b\""},
      {"WMA", "Lone", "\""},
      {"WMA", "Last", "end"},
      {"WMA", "Bitrate", "?"},
      {"OGG", "Quality", "?"},
  };
  test::TempDir dir;
  const std::string path = dir / "Sonnetrix.ini";
  for (const char* eol : {"\n", "\r\n", "\r"}) {
    for (bool finalNewline : {false, true}) {
      for (bool bom : {false, true}) {
        const std::string content = std::string(bom ? "\xEF\xBB\xBF" : "") +
                                    WithLineEnds(body + (finalNewline ? "\n" : ""), eol);
        WriteBytes(path, content);
        for (const Case& c : cases) {
          SCOPED_TRACE(testing::Message()
                       << c.section << "/" << c.key << " eol=" << testing::PrintToString(eol)
                       << " final=" << finalNewline << " bom=" << bom);
          EXPECT_EQ(ReadPrivateProfileString(c.section, c.key, "?", path), c.expected);
        }
      }
    }
  }
  EXPECT_EQ(ReadPrivateProfileString("General", "OutputFormat", "?", dir / "missing.ini"), "?");
  EXPECT_EQ(ReadPrivateProfileString("General", "OutputFormat", "?", dir.path()), "?");
}

// Each write changes one line or adds one, in the file's own line-end style; every other byte
// stays as it was.
TEST(IniFile, WritesOneKeyAndLeavesEverythingElse) {
  const std::string original =
      "; Sonnetrix settings\n"
      "[General]\n"
      "OutputFormat=2\n"
      "Ad=0\n"
      "\n"
      "[Foreign]\n"
      "Key = kept \n"
      "[MP3]\n"
      "Bitrate=3\n"
      "\n"
      "[general]\n"
      "OutputFormat=9\n";
  struct Case {
    const char *name, *section, *key, *value, *expected;
  };
  const Case cases[] = {
      {"replace", "General", "OutputFormat", "3",
       "; Sonnetrix settings\n[General]\nOutputFormat=3\nAd=0\n\n[Foreign]\nKey = kept \n"
       "[MP3]\nBitrate=3\n\n[general]\nOutputFormat=9\n"},
      {"replace without regard to case", "mp3", "BITRATE", "-1",
       "; Sonnetrix settings\n[General]\nOutputFormat=2\nAd=0\n\n[Foreign]\nKey = kept \n"
       "[MP3]\nBITRATE=-1\n\n[general]\nOutputFormat=9\n"},
      {"add to a section, before its blank lines", "General", "CustomDir", "1",
       "; Sonnetrix settings\n[General]\nOutputFormat=2\nAd=0\nCustomDir=1\n\n[Foreign]\n"
       "Key = kept \n[MP3]\nBitrate=3\n\n[general]\nOutputFormat=9\n"},
      {"add a section", "OGG", "Quality", "4",
       "; Sonnetrix settings\n[General]\nOutputFormat=2\nAd=0\n\n[Foreign]\nKey = kept \n"
       "[MP3]\nBitrate=3\n\n[general]\nOutputFormat=9\n[OGG]\nQuality=4\n"},
      {"a value with blanks and UTF-8", "General", "OutputDir", "/home/\xC3\xBC/My Music/",
       "; Sonnetrix settings\n[General]\nOutputFormat=2\nAd=0\nOutputDir=/home/\xC3\xBC/My "
       "Music/\n\n[Foreign]\nKey = kept \n[MP3]\nBitrate=3\n\n[general]\nOutputFormat=9\n"},
  };
  test::TempDir dir;
  const std::string path = dir / "Sonnetrix.ini";
  for (const char* eol : {"\n", "\r\n", "\r"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << " eol=" << testing::PrintToString(eol));
      WriteBytes(path, WithLineEnds(original, eol));
      ASSERT_TRUE(WritePrivateProfileString(c.section, c.key, c.value, path));
      EXPECT_EQ(ReadBytes(path), WithLineEnds(c.expected, eol));
      EXPECT_EQ(ReadPrivateProfileString(c.section, c.key, "?", path), c.value);
      EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"Sonnetrix.ini"});
    }
  }

  // Files without a final line end, and the first write.
  const std::pair<const char*, const char*> small[] = {
      {"[General]\nAd=0", "[General]\nAd=0\nOutputFormat=1"},
      {"[General]\r\nAd=0", "[General]\r\nAd=0\r\nOutputFormat=1"},
      {"[General]\r\nOutputFormat=3", "[General]\r\nOutputFormat=1"},
      {"[General]\rAd=0", "[General]\rAd=0\rOutputFormat=1"},
      {"[MP3]\rBitrate=3\r", "[MP3]\rBitrate=3\r[General]\rOutputFormat=1\r"},
      {"[MP3]\nBitrate=3", "[MP3]\nBitrate=3\n[General]\nOutputFormat=1\n"},
      {"", "[General]\nOutputFormat=1\n"},
      {"\xEF\xBB\xBF", "\xEF\xBB\xBF[General]\nOutputFormat=1\n"},
      {"\xEF\xBB\xBF[General]\r\n", "\xEF\xBB\xBF[General]\r\nOutputFormat=1\r\n"},
      {"Loose=1\n", "Loose=1\n[General]\nOutputFormat=1\n"},
  };
  for (const auto& [before, after] : small) {
    SCOPED_TRACE(before);
    WriteBytes(path, before);
    ASSERT_TRUE(WritePrivateProfileString("General", "OutputFormat", "1", path));
    EXPECT_EQ(ReadBytes(path), after);
  }
  fs::remove(path);
  ASSERT_TRUE(WritePrivateProfileString("General", "OutputFormat", "1", path));
  EXPECT_EQ(ReadBytes(path), "[General]\nOutputFormat=1\n");
}

// Holds the process's file-size limit at `bytes` (a write beyond fails with EFBIG instead of
// raising SIGXFSZ) and restores it afterwards.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST(IniFile, FailedWritesLeaveTheFileAndNoTemporaryFile) {
  test::TempDir dir;
  const std::string path = dir / "Sonnetrix.ini";
  const std::string original = "[General]\r\nOutputFormat=2\r\nAd=0\r\n; keep me\r\n";
  WriteBytes(path, original);
  WriteBytes(dir / "regular", "x");
  fs::create_directory(dir / "folder");
  const auto unchanged = [&] {
    EXPECT_EQ(ReadBytes(path), original);
    EXPECT_EQ(Entries(dir.path()),
              (std::vector<std::string>{"Sonnetrix.ini", "folder", "regular"}));
  };

  // Places that cannot hold the file.
  EXPECT_FALSE(WritePrivateProfileString("General", "Ad", "1", dir / "regular/Sonnetrix.ini"));
  EXPECT_FALSE(WritePrivateProfileString("General", "Ad", "1", dir / "folder"));
  EXPECT_FALSE(WritePrivateProfileString("General", "Ad", "1", dir / "missing/Sonnetrix.ini"));
  unchanged();
  // Texts that would break the file's lines, or read back as a section header.
  EXPECT_FALSE(WritePrivateProfileString("General", "OutputDir", "/a\nAd=1", path));
  EXPECT_FALSE(WritePrivateProfileString("General", "OutputDir", "/a\r", path));
  EXPECT_FALSE(WritePrivateProfileString("General", "Out=put", "1", path));
  EXPECT_FALSE(WritePrivateProfileString("General", "", "1", path));
  EXPECT_FALSE(WritePrivateProfileString("Gen]eral", "Ad", "1", path));
  EXPECT_FALSE(WritePrivateProfileString("General", "[MP3]", "1", path));
  EXPECT_FALSE(WritePrivateProfileString("General", " [MP3] x", "1", path));
  unchanged();
  // A full disk, as a file-size limit: the temporary file fails part-way and is removed.
  {
    FileSizeLimit limit(original.size());
    EXPECT_FALSE(WritePrivateProfileString("General", "OutputDir", "/a/longer/value/", path));
  }
  unchanged();
  // A disk that cannot keep the data: the temporary file's fsync fails.
  test::g_failFsyncOfFiles = true;
  EXPECT_FALSE(WritePrivateProfileString("General", "OutputDir", "/a/longer/value/", path));
  test::g_failFsyncOfFiles = false;
  unchanged();
  EXPECT_TRUE(WritePrivateProfileString("General", "OutputDir", "/a/longer/value/", path));
}

// Calls `call` on another thread. A call still blocked after 5 s is stuck on the FIFO: it is freed
// by opening the FIFO for writing (so the test ends) and counts as false.
template <typename F>
bool ReturnsPromptly(const std::string& fifo, F call) {
  auto done = std::async(std::launch::async, call);
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  }
  return false;
}

// A FIFO, a folder or a device is never opened for reading (a FIFO would block the caller for
// good), and a file over 1 MiB is never loaded; neither is replaced by a write.
TEST(IniFile, ReadsOnlyRegularFilesOfAtMostOneMiB) {
  test::TempDir dir;
  const std::string fifo = dir / "fifo.ini";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(ReturnsPromptly(
      fifo, [&] { EXPECT_EQ(ReadPrivateProfileString("General", "Ad", "?", fifo), "?"); }));
  EXPECT_TRUE(ReturnsPromptly(
      fifo, [&] { EXPECT_FALSE(WritePrivateProfileString("General", "Ad", "0", fifo)); }));
  EXPECT_TRUE(ReturnsPromptly(
      fifo, [&] { EXPECT_EQ(ReadIniFile(fifo).status, IniFileStatus::NotRegular); }));
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(ReadIniFile(dir.path()).status, IniFileStatus::NotRegular);
  EXPECT_EQ(ReadIniFile("/dev/null").status, IniFileStatus::NotRegular);
  EXPECT_EQ(ReadIniFile(dir / "missing.ini").status, IniFileStatus::Missing);

  // Padded with NUL bytes to the size (sparse: nothing of it is written to the disk).
  const std::string path = dir / "Sonnetrix.ini";
  const std::pair<std::uintmax_t, IniFileStatus> sizes[] = {
      {kMaxIniFileBytes, IniFileStatus::Read},
      {kMaxIniFileBytes + 1, IniFileStatus::TooLarge},
      {std::uintmax_t{4} << 30, IniFileStatus::TooLarge},
  };
  for (const auto& [size, status] : sizes) {
    SCOPED_TRACE(size);
    WriteBytes(path, "[General]\nOutputFormat=3\n");
    fs::resize_file(path, size);
    const IniFile file = ReadIniFile(path);
    EXPECT_EQ(file.status, status);
    if (status == IniFileStatus::Read) {
      EXPECT_EQ(file.document.Read("General", "OutputFormat", "?"), "3");
      continue;
    }
    EXPECT_EQ(IniFileProblem(file), "is larger than 1 MiB");
    EXPECT_EQ(ReadPrivateProfileString("General", "OutputFormat", "?", path), "?");
    EXPECT_FALSE(WritePrivateProfileString("General", "OutputFormat", "1", path));
    EXPECT_EQ(fs::file_size(path), size);
  }
  // Nor does a write make a file it would refuse to read.
  fs::resize_file(path, kMaxIniFileBytes - 8);
  EXPECT_FALSE(WritePrivateProfileString("General", "CustomDir", "1", path));
  EXPECT_EQ(fs::file_size(path), kMaxIniFileBytes - 8);
}

TEST(IniFile, KeepsModeAndSymbolicLinks) {
  test::TempDir dir;
  fs::create_directory(dir / "real");
  const std::string target = dir / "real/settings.ini";
  WriteBytes(target, "[General]\nAd=0\n");
  fs::permissions(target, fs::perms(0640));
  const std::string absolute = dir / "Sonnetrix.ini";
  fs::create_symlink(target, absolute);
  const std::string relative = dir / "relative.ini";
  fs::create_symlink("real/settings.ini", relative);
  const std::string chained = dir / "chained.ini";
  fs::create_symlink("relative.ini", chained);

  ASSERT_TRUE(WritePrivateProfileString("General", "OutputFormat", "3", absolute));
  ASSERT_TRUE(WritePrivateProfileString("MP3", "Bitrate", "4", relative));
  ASSERT_TRUE(WritePrivateProfileString("WMA", "Bitrate", "1", chained));
  for (const std::string& link : {absolute, relative, chained}) {
    EXPECT_TRUE(fs::is_symlink(link)) << link;
  }
  EXPECT_EQ(ReadBytes(target),
            "[General]\nAd=0\nOutputFormat=3\n[MP3]\nBitrate=4\n[WMA]\nBitrate=1\n");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(Entries(dir / "real"), std::vector<std::string>{"settings.ini"});

  // A dangling link: the first write creates its target, and the link stays.
  const std::string dangling = dir / "dangling.ini";
  fs::create_symlink("real/new.ini", dangling);
  ASSERT_TRUE(WritePrivateProfileString("General", "Ad", "0", dangling));
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(ReadBytes(dir / "real/new.ini"), "[General]\nAd=0\n");
  // A loop of links is refused.
  fs::create_symlink("loop-b.ini", dir / "loop-a.ini");
  fs::create_symlink("loop-a.ini", dir / "loop-b.ini");
  EXPECT_FALSE(WritePrivateProfileString("General", "Ad", "0", dir / "loop-a.ini"));
  EXPECT_TRUE(fs::is_symlink(dir / "loop-a.ini"));
}

ConversionSettings Changed() {
  ConversionSettings s;
  s.OutputFormat = AudioFormat::OGG;
  s.CustomDir = true;
  s.OutputDir = "/music/out/";
  s.MP3Bitrate = 5;
  s.MP3CRC = true;
  s.MP3Original = true;
  s.WMABitrate = 2;
  s.OGGQuality = 7;
  s.More.AnyAudioInput = 1;
  s.More.FilesAtOnce = 3;
  s.More.CopyTags = 1;
  s.More.ReplayGain = 2;
  return s;
}

TEST(SettingsFile, SavesTheTenKeysInOrderAndLoadsThemBack) {
  test::TempDir dir;
  const std::string path = dir / "Sonnetrix.ini";
  SaveSettings(Changed(), path);
  EXPECT_EQ(ReadBytes(path),
            "[General]\nOutputFormat=3\nCustomDir=1\nOutputDir=/music/out/\n"
            "[MP3]\nBitrate=5\nCRC=1\nCopyright=0\nOriginal=1\nPrivate=0\n"
            "[WMA]\nBitrate=2\n[OGG]\nQuality=7\n"
            "[More]\nAnyAudioInput=1\nDownmixToStereo=0\nFilesAtOnce=3\nExistingOutput=0\n"
            "CopyTags=1\nReplayGain=2\n");
  ConversionSettings loaded;
  LoadSettings(loaded, path, "/docs/");
  EXPECT_EQ(loaded, Changed());

  // Another file's keys, sections, comments and line ends survive a save.
  const std::string foreign =
      "; mine\r\n[General]\r\nAd=0\r\nOutputFormat=1\r\n\r\n[Other]\r\nX=y\r\n";
  WriteBytes(path, foreign);
  SaveSettings(Changed(), path);
  EXPECT_EQ(ReadBytes(path),
            "; mine\r\n[General]\r\nAd=0\r\nOutputFormat=3\r\nCustomDir=1\r\n"
            "OutputDir=/music/out/\r\n\r\n[Other]\r\nX=y\r\n[MP3]\r\nBitrate=5\r\nCRC=1\r\n"
            "Copyright=0\r\nOriginal=1\r\nPrivate=0\r\n[WMA]\r\nBitrate=2\r\n[OGG]\r\n"
            "Quality=7\r\n[More]\r\nAnyAudioInput=1\r\nDownmixToStereo=0\r\nFilesAtOnce=3\r\n"
            "ExistingOutput=0\r\nCopyTags=1\r\nReplayGain=2\r\n");
}

// The extensions' keys: integers read as the bit rates are, anything outside a key's range is
// its classic 0, and a record saved holds only values the keys allow.
TEST(SettingsFile, MoreKeysReadAsIntegersWithinTheirRanges) {
  test::TempDir dir;
  const std::string path = dir / "Sonnetrix.ini";
  struct Case {
    const char* text;
    MoreSettings expected;
  };
  const Case cases[] = {
      {"", {}},
      {"[more]\nanyaudioinput=1\nDOWNMIXTOSTEREO= 1\nFilesAtOnce=$10\n", {1, 1, 16}},
      {"[More]\nAnyAudioInput=2\nDownmixToStereo=-1\nFilesAtOnce=17\n", {0, 0, 0}},
      {"[More]\nAnyAudioInput=0x1\nFilesAtOnce=0\nExistingOutput=2\n", {1, 0, 0, 2}},
      {"[More]\nExistingOutput=3\n", {}},
      {"[More]\nCopyTags=1\nReplayGain=2\n", {0, 0, 0, 0, 1, 2}},
      {"[More]\nCopyTags=2\nReplayGain=3\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteBytes(path, c.text);
    ConversionSettings s;
    s.More = {1, 1, 5};
    LoadSettings(s, path, "/docs/");
    EXPECT_EQ(s.More, c.expected);
  }

  WriteBytes(path, "[More]\nAnyAudioInput=1\nDownmixToStereo=yes\nFilesAtOnce=4\n");
  ConversionSettings s;
  EXPECT_THROW(LoadSettings(s, path, "/docs/"), IntegerSyntaxError);
  EXPECT_EQ(s.More, (MoreSettings{1, 0, 0}));  // the keys before the bad one are read

  s.More = {7, -3, 99, 3, 2, -1};
  SaveSettings(s, path);
  ConversionSettings loaded;
  LoadSettings(loaded, path, "/docs/");
  EXPECT_EQ(loaded.More, MoreSettings{});
}

TEST(SettingsFile, MissingFileOrKeysGiveTheDefaults) {
  test::TempDir dir;
  ConversionSettings s = Changed();
  LoadSettings(s, dir / "missing.ini", "/docs/");
  ConversionSettings expected;
  expected.OutputDir = "/docs/";
  expected.OGGQuality = 3;  // a missing Quality is level 3, not the start-up level 4
  EXPECT_EQ(s, expected);

  // Empty values read as missing ones.
  WriteBytes(dir / "empty.ini",
             "[General]\nOutputFormat=\nCustomDir=1\nOutputDir=\n[MP3]\nBitrate=\n[WMA]\n"
             "Bitrate=\n[OGG]\nQuality=\n");
  s = Changed();
  LoadSettings(s, dir / "empty.ini", "/docs/");
  expected.CustomDir = true;
  EXPECT_EQ(s, expected);
}

TEST(SettingsFile, ValuesAreReadByTheirEncodings) {
  using S = ConversionSettings;
  const auto with = [](auto change) {
    S s;
    s.OutputDir = "/docs/";
    s.OGGQuality = 3;
    change(s);
    return s;
  };
  // Each line goes into an otherwise empty file.
  const std::vector<std::pair<std::string, S>> cases = {
      {"[General]\nOutputFormat=2", with([](S& s) { s.OutputFormat = AudioFormat::WMA; })},
      {"[General]\nOutputFormat= 3 ", with([](S& s) { s.OutputFormat = AudioFormat::OGG; })},
      {"[General]\nOutputFormat=mp3", with([](S&) {})},
      {"[General]\nOutputFormat=4", with([](S&) {})},
      {"[General]\nOutputFormat=03", with([](S&) {})},
      {"[General]\nCustomDir=true", with([](S&) {})},
      {"[General]\nCustomDir=01", with([](S&) {})},
      {"[General]\nOutputDir=/srv/Music", with([](S& s) { s.OutputDir = "/srv/Music"; })},
      {"[MP3]\nBitrate=9", with([](S& s) { s.MP3Bitrate = -1; })},
      {"[MP3]\nBitrate=-1", with([](S& s) { s.MP3Bitrate = -1; })},
      {"[MP3]\nBitrate=$6", with([](S& s) { s.MP3Bitrate = 6; })},
      {"[MP3]\nBitrate=0x2", with([](S& s) { s.MP3Bitrate = 2; })},
      {"[MP3]\nBitrate=+0", with([](S& s) { s.MP3Bitrate = 0; })},
      {"[MP3]\nCRC=1\nCopyright=yes\nOriginal=1\nPrivate=1",
       with([](S& s) { s.MP3CRC = s.MP3Original = s.MP3Private = true; })},
      {"[WMA]\nBitrate=5", with([](S& s) { s.WMABitrate = 5; })},
      {"[WMA]\nBitrate=6", with([](S& s) { s.WMABitrate = -1; })},
      {"[OGG]\nQuality=10", with([](S& s) { s.OGGQuality = 10; })},
      {"[OGG]\nQuality=1", with([](S& s) { s.OGGQuality = 1; })},
      {"[OGG]\nQuality=0", with([](S& s) { s.OGGQuality = 0; })},
      {"[OGG]\nQuality=11", with([](S& s) { s.OGGQuality = 0; })},
  };
  test::TempDir dir;
  const std::string path = dir / "Sonnetrix.ini";
  for (const auto& [lines, expected] : cases) {
    SCOPED_TRACE(lines);
    WriteBytes(path, lines);
    ConversionSettings s = Changed();
    LoadSettings(s, path, "/docs/");
    EXPECT_EQ(s, expected);
  }
}

TEST(SettingsFile, NoEntrySelectedSavesAsMinusOneAndZero) {
  test::TempDir dir;
  const std::string path = dir / "Sonnetrix.ini";
  WriteBytes(path, "[MP3]\nBitrate=9\n[WMA]\nBitrate=-7\n[OGG]\nQuality=11\n");
  ConversionSettings s;
  LoadSettings(s, path, "/docs/");
  SaveSettings(s, path);
  EXPECT_EQ(ReadPrivateProfileString("MP3", "Bitrate", "?", path), "-1");
  EXPECT_EQ(ReadPrivateProfileString("WMA", "Bitrate", "?", path), "-1");
  EXPECT_EQ(ReadPrivateProfileString("OGG", "Quality", "?", path), "0");
  // Out-of-range fields set directly are no entry selected as well.
  s.MP3Bitrate = 7;
  s.WMABitrate = 6;
  s.OGGQuality = 11;
  SaveSettings(s, path);
  EXPECT_EQ(ReadPrivateProfileString("MP3", "Bitrate", "?", path), "-1");
  EXPECT_EQ(ReadPrivateProfileString("WMA", "Bitrate", "?", path), "-1");
  EXPECT_EQ(ReadPrivateProfileString("OGG", "Quality", "?", path), "0");
}

// The first and last entry of each list save as their position (the quality as its level); one
// step beyond either end saves as no entry selected.
TEST(SettingsFile, ListEndsSaveAsTheirPositions) {
  struct Case {
    int mp3, wma, quality;
    const char *mp3Text, *wmaText, *qualityText;
  };
  const Case cases[] = {
      {0, 0, 1, "0", "0", "1"},
      {6, 5, 10, "6", "5", "10"},
      {-1, -1, 0, "-1", "-1", "0"},
      {7, 6, 11, "-1", "-1", "0"},
  };
  test::TempDir dir;
  const std::string path = dir / "Sonnetrix.ini";
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mp3 << " " << c.wma << " " << c.quality);
    ConversionSettings s;
    s.MP3Bitrate = c.mp3;
    s.WMABitrate = c.wma;
    s.OGGQuality = c.quality;
    SaveSettings(s, path);
    EXPECT_EQ(ReadPrivateProfileString("MP3", "Bitrate", "?", path), c.mp3Text);
    EXPECT_EQ(ReadPrivateProfileString("WMA", "Bitrate", "?", path), c.wmaText);
    EXPECT_EQ(ReadPrivateProfileString("OGG", "Quality", "?", path), c.qualityText);
  }
}

TEST(SettingsFile, BadIntegerStopsTheLoadAtItsKey) {
  test::TempDir dir;
  const std::string path = dir / "Sonnetrix.ini";
  WriteBytes(path,
             "[General]\nOutputFormat=2\nCustomDir=1\nOutputDir=/x/\n[MP3]\nBitrate=6\nPrivate=1\n"
             "[WMA]\nBitrate=abc\n[OGG]\nQuality=9\n");
  ConversionSettings s;
  s.WMABitrate = 1;
  s.OGGQuality = 2;
  try {
    LoadSettings(s, path, "/docs/");
    FAIL() << "no error";
  } catch (const IntegerSyntaxError& e) {
    EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
  }
  EXPECT_EQ(s.OutputFormat, AudioFormat::WMA);
  EXPECT_TRUE(s.CustomDir);
  EXPECT_EQ(s.OutputDir, "/x/");
  EXPECT_EQ(s.MP3Bitrate, 6);
  EXPECT_TRUE(s.MP3Private);
  EXPECT_EQ(s.WMABitrate, 1);  // this key and the later ones keep their values
  EXPECT_EQ(s.OGGQuality, 2);

  WriteBytes(path, "[OGG]\nQuality=1.5\n");
  EXPECT_THROW(LoadSettings(s, path, "/docs/"), IntegerSyntaxError);
}

TEST(SettingsFile, FailedSaveNamesTheFile) {
  test::TempDir dir;
  WriteBytes(dir / "regular", "x");
  const std::string path = dir / "regular/Sonnetrix.ini";
  try {
    SaveSettings(ConversionSettings{}, path);
    FAIL() << "no error";
  } catch (const SettingsWriteError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write to " + path);
  }
}

// Files written by hand: quoted values and old Mac line ends read as the profile functions read
// them.
TEST(SettingsFile, HandEditedFilesLoadAsTheProfileFunctionsReadThem) {
  ConversionSettings expected;
  expected.OutputFormat = AudioFormat::OGG;
  expected.CustomDir = true;
  expected.OutputDir = "/home/me/My Music/";
  expected.MP3Bitrate = 5;
  expected.MP3CRC = true;
  expected.OGGQuality = 7;
  const std::string files[] = {
      "[General]\rOutputFormat=3\rCustomDir=1\rOutputDir=/home/me/My Music/\r[MP3]\rBitrate=5\r"
      "CRC=1\r[OGG]\rQuality=7\r",
      "[General]\nOutputFormat=\"3\"\nCustomDir=\"1\"\nOutputDir=\"/home/me/My Music/\"\n[MP3]\n"
      "Bitrate=\"5\"\nCRC = \"1\" \n[OGG]\nQuality=\"7\"\n",
  };
  test::TempDir dir;
  const std::string path = dir / "Sonnetrix.ini";
  for (const std::string& content : files) {
    SCOPED_TRACE(testing::PrintToString(content));
    WriteBytes(path, content);
    ConversionSettings s;
    LoadSettings(s, path, "/docs/");
    EXPECT_EQ(s, expected);
  }
}

// Values at the ends of the int range are outside every list, read or written.
TEST(SettingsFile, ExtremeIntegersAreNoEntrySelected) {
  test::TempDir dir;
  const std::string path = dir / "Sonnetrix.ini";
  for (const char* text : {"-2147483648", "2147483647", "-0x80000000", "$7FFFFFFF"}) {
    SCOPED_TRACE(text);
    WriteBytes(path, std::string("[MP3]\nBitrate=") + text + "\n[WMA]\nBitrate=" + text +
                         "\n[OGG]\nQuality=" + text + "\n");
    ConversionSettings s;
    LoadSettings(s, path, "/docs/");
    EXPECT_EQ(s.MP3Bitrate, -1);
    EXPECT_EQ(s.WMABitrate, -1);
    EXPECT_EQ(s.OGGQuality, 0);
  }
  for (int value : {INT_MIN, INT_MAX}) {
    ConversionSettings s;
    s.MP3Bitrate = s.WMABitrate = s.OGGQuality = value;
    SaveSettings(s, path);
    EXPECT_EQ(ReadPrivateProfileString("MP3", "Bitrate", "?", path), "-1");
    EXPECT_EQ(ReadPrivateProfileString("WMA", "Bitrate", "?", path), "-1");
    EXPECT_EQ(ReadPrivateProfileString("OGG", "Quality", "?", path), "0");
  }
}

TEST(SettingsFile, FileOverOneMiBIsRefusedWhole) {
  test::TempDir dir;
  const std::string path = dir / "Sonnetrix.ini";
  WriteBytes(path, "[General]\nOutputFormat=2\n");
  fs::resize_file(path, kMaxIniFileBytes + 1);
  ConversionSettings s = Changed();
  try {
    LoadSettings(s, path, "/docs/");
    FAIL() << "no error";
  } catch (const SettingsReadError& e) {
    EXPECT_EQ(std::string(e.what()),
              "The settings file " + path + " is larger than 1 MiB and is not read.");
  }
  EXPECT_EQ(s, Changed());
  EXPECT_THROW(SaveSettings(ConversionSettings{}, path), SettingsWriteError);
  EXPECT_EQ(fs::file_size(path), kMaxIniFileBytes + 1);
}

// The record is written in one replacement of the file: a save that fails at any key leaves the
// old file whole, never the first keys new and the rest old.
TEST(SettingsFile, FailedSaveLeavesTheWholeOldFile) {
  test::TempDir dir;
  const std::string path = dir / "Sonnetrix.ini";
  const std::string original = "[General]\r\nOutputFormat=2\r\nAd=0\r\n[MP3]\r\nBitrate=6\r\n";
  const auto expectUnchanged = [&](const ConversionSettings& settings) {
    EXPECT_THROW(SaveSettings(settings, path), SettingsWriteError);
    EXPECT_EQ(ReadBytes(path), original);
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"Sonnetrix.ini"});
  };
  WriteBytes(path, original);
  {
    SCOPED_TRACE("a folder name with a line break, the third key");
    ConversionSettings settings = Changed();
    settings.OutputDir = "/music/two\nlines/";
    expectUnchanged(settings);
  }
  {
    SCOPED_TRACE("a full disk: the first key's change fits, the whole record does not");
    FileSizeLimit limit(original.size() + 10);
    expectUnchanged(Changed());
  }
}

// Runs `body` in a child process as the unprivileged user "nobody"; its exit status, or -1 when
// the switch failed.
template <typename F>
int AsNobody(F body) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
      _exit(100);
    }
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) != 100 ? WEXITSTATUS(status) : -1;
}

// A read-only file is not replaced, though the rename that replaces files would go around its
// permission: root sees it as read-only by its mode, another user by the access check.
TEST(SettingsFile, ReadOnlyFileIsNotReplaced) {
  test::TempDir dir;
  const std::string path = dir / "Sonnetrix.ini";
  const std::string original = "[General]\nOutputFormat=2\n; mine\n";
  WriteBytes(path, original);
  chmod(path.c_str(), 0444);
  try {
    SaveSettings(Changed(), path);
    ADD_FAILURE() << "no error";
  } catch (const SettingsWriteError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write to " + path);
  }
  EXPECT_FALSE(WritePrivateProfileString("General", "Ad", "0", path));
  EXPECT_EQ(ReadBytes(path), original);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0444));
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"Sonnetrix.ini"});

  if (geteuid() != 0) GTEST_SKIP() << "another user needs root to switch to";
  // Someone else's file in a folder everyone may write to: refused; once it is theirs it is
  // written, so nothing else stood in the way.
  chmod(dir.path().c_str(), 0777);
  chmod(path.c_str(), 0644);
  const auto save = [&] {
    try {
      SaveSettings(Changed(), path);
      return 0;
    } catch (const SettingsWriteError&) {
      return 1;
    }
  };
  EXPECT_EQ(AsNobody(save), 1);
  EXPECT_EQ(ReadBytes(path), original);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"Sonnetrix.ini"});
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(AsNobody(save), 0);
  EXPECT_NE(ReadBytes(path), original);
}

TEST(SettingsFile, DefaultOutputDirIsTheDocumentsFolder) {
  test::TempDir dir;
  const std::string home = dir / "home";
  ScopedEnv setHome("HOME", home);
  ScopedEnv noConfig("XDG_CONFIG_HOME", std::nullopt);
  fs::create_directories(home + "/.config");
  const std::string userDirs = home + "/.config/user-dirs.dirs";
  const std::pair<const char*, std::string> cases[] = {
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n",
       home + "/Dokumente/"},
      {"XDG_DOCUMENTS_DIR=\"/srv/docs\"", "/srv/docs/"},
      {"XDG_DOCUMENTS_DIR=\"/srv/My \\\"docs\\\"/\"", "/srv/My \"docs\"/"},
      {"XDG_DOCUMENTS_DIR=$HOME/Bare", home + "/Bare/"},
      {"XDG_DOCUMENTS_DIR=\"$HOME\"", home + "/"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/a\"\nXDG_DOCUMENTS_DIR=\"$HOME/b\"", home + "/b/"},
      {"XDG_DOCUMENTS_DIR=\"relative\"", home + "/"},
      {"XDG_MUSIC_DIR=\"$HOME/Music\"", home + "/"},
  };
  for (const auto& [content, expected] : cases) {
    SCOPED_TRACE(content);
    WriteBytes(userDirs, content);
    EXPECT_EQ(DefaultOutputDir(), expected);
  }
  fs::remove(userDirs);
  EXPECT_EQ(DefaultOutputDir(), home + "/");

  ScopedEnv config("XDG_CONFIG_HOME", dir / "config");
  fs::create_directories(dir / "config");
  WriteBytes(dir / "config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Elsewhere\"\n");
  EXPECT_EQ(DefaultOutputDir(), home + "/Elsewhere/");
}

// Makes a folder one that nobody can create files in, root included: immutable where the file
// system allows it (as root), read-only permissions otherwise. Undone at the end of the scope.
class LockedFolder {
 public:
  explicit LockedFolder(std::string folder) : folder_(std::move(folder)) {
    immutable_ =
        geteuid() == 0 && std::system(("chattr +i '" + folder_ + "' 2>/dev/null").c_str()) == 0;
    if (!immutable_) chmod(folder_.c_str(), 0555);
  }
  ~LockedFolder() {
    if (immutable_) std::system(("chattr -i '" + folder_ + "'").c_str());
    chmod(folder_.c_str(), 0755);
  }
  // False when neither way stops a write here.
  bool Holds() const {
    const std::string probe = folder_ + "/probe";
    if (!std::ofstream(probe)) return true;
    std::filesystem::remove(probe);
    return false;
  }

 private:
  std::string folder_;
  bool immutable_ = false;
};

TEST(SettingsFile, IniPathIsBesideTheProgramWhileItsFolderIsWritable) {
  test::TempDir dir;
  const std::string app = dir / "app/";
  const std::string home = dir / "home";
  fs::create_directories(app);
  ScopedEnv setHome("HOME", home);
  ScopedEnv config("XDG_CONFIG_HOME", dir / "config");

  EXPECT_EQ(IniPathFor(app), app + "Sonnetrix.ini");
  EXPECT_TRUE(fs::is_empty(app)) << "the probe file is removed";

  LockedFolder locked(app);
  if (!locked.Holds()) GTEST_SKIP() << "no way to make a folder read-only here";
  const std::string perUser = dir / "config/sonnetrix/Sonnetrix.ini";
  EXPECT_EQ(IniPathFor(app), perUser);
  {
    ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");  // invalid: ignored
    EXPECT_EQ(IniPathFor(app), home + "/.config/sonnetrix/Sonnetrix.ini");
  }

  // The first save makes the folder; the next load reads the file back.
  ConversionSettings saved;
  saved.OutputFormat = AudioFormat::OGG;
  saved.OGGQuality = 7;
  SaveSettings(saved, perUser);
  ConversionSettings loaded;
  LoadSettings(loaded, perUser, "/docs/");
  EXPECT_EQ(loaded.OutputFormat, AudioFormat::OGG);
  EXPECT_EQ(loaded.OGGQuality, 7);
  EXPECT_FALSE(fs::exists(app + "Sonnetrix.ini"));
}

}  // namespace
}  // namespace sonnetrix

// Stands in for the C library's fsync in this test executable, ReplaceFile's calls included (the
// core is linked in statically, and a definition in the executable takes precedence). Regular
// files fail with EIO while g_failFsyncOfFiles is set; folders and everything else pass through.
extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static const auto real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  struct stat info {};
  if (sonnetrix::test::g_failFsyncOfFiles && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}
