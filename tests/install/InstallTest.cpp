// The installed program: `cmake --install` into a temporary prefix, then everything a user of the
// installed copy meets (the file layout, conversions with the installed encoder libraries only,
// desktop entry, metadata, man page, completion, the settings place, files from the command line)
// and the Debian package. One install per run of this executable.
#include <gtest/gtest.h>

#include "support/ChildProcess.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/VersionStamp.h"
#include "support/Decode.h"
#include "support/WavFixture.h"

namespace fs = std::filesystem;
using namespace sonnetrix;

namespace {

// Both folders are macros fixed at compile time. BuildDir is what gets installed, and the
// conversion test also searches the loader's output for it as the text that must not appear.
const std::string BuildDir = SONNETRIX_BUILD_DIR;
const std::string SourceDir = SONNETRIX_SOURCE_DIR;

using Result = test::ShellResult;
using test::Quote;
using test::Shell;

// A file that can't be opened gives an empty string, not an error, so the caller's check for an
// expected line is what fails.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Every entry under `root` as "f path", "l path -> target" or "d path", sorted.
std::set<std::string> Listing(const fs::path& root) {
  // The iterator doesn't descend into linked folders, so a link is one entry and what lies behind
  // it isn't listed twice. The root itself is not an entry; a missing root throws.
  std::set<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).string();
    // Links must be asked for first: is_directory follows a link, so a link to a folder would come
    // out as "d" and one to a file as "f", and a wrong target would go unseen.
    if (e.is_symlink()) {
      entries.insert("l " + rel + " -> " + fs::read_symlink(e.path()).string());
    } else if (e.is_directory()) {
      entries.insert("d " + rel);
    } else {
      entries.insert("f " + rel);
    }
  }
  return entries;
}

// The list is built once and handed out by reference. Callers may therefore take begin() and end()
// from two separate calls and still hold iterators into the same vector; returning a copy would
// break that.
const std::vector<std::string>& EncoderLibraries() {
  static const std::vector<std::string> libs = [] {
    std::vector<std::string> l = {"lame_enc.so", "wmaudsdk.so"};
    if (SONNETRIX_HAS_VORBIS) l.push_back("vorbis.so");
    return l;
  }();
  return libs;
}

// The prefix of the one install this run makes.
class InstalledCopy : public ::testing::Environment {
 public:
  // Shared by the whole process: SetUp below fills these before the first test, and the Installed
  // fixture only reads them. Dir is a pointer so that the folder is made when the tests start and
  // stays until the last one is done.
  static inline fs::path Prefix;
  static inline std::string Error;
  static inline test::TempDir* Dir = nullptr;

  void SetUp() override {
    Dir = new test::TempDir;
    Prefix = Dir->path() / "prefix";
    const Result r =
        Shell("cmake --install " + Quote(BuildDir) + " --prefix " + Quote(Prefix.string()));
    // A failed install doesn't stop the run here. Its output is kept, and the fixture reports it
    // for each test that needs the copy.
    if (r.status != 0) Error = r.output;
  }
  void TearDown() override { delete Dir; }
};

// Base of the tests that read the installed copy. A fatal failure in SetUp makes googletest skip
// the test body, so after a failed install no test goes on to look at a half-filled prefix.
class Installed : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(InstalledCopy::Error, "") << "cmake --install failed"; }
  const fs::path& prefix() const { return InstalledCopy::Prefix; }
  fs::path app() const { return prefix() / "lib/sonnetrix"; }
};

TEST_F(Installed, FileListIsExactlyTheExpectedOne) {
  std::set<std::string> expected = {
      "d bin",
      "l bin/sonnetrix-cli -> ../lib/sonnetrix/sonnetrix-cli",
      "d lib",
      "d lib/sonnetrix",
      "f lib/sonnetrix/sonnetrix-cli",
      "d share",
      "d share/bash-completion",
      "d share/bash-completion/completions",
      "f share/bash-completion/completions/sonnetrix-cli",
      "d share/man",
      "d share/man/man1",
      "f share/man/man1/sonnetrix-cli.1.gz",
  };
  // The encoder libraries lie beside the executables, in the same folder, and the list holds only
  // those this build makes.
  for (const std::string& lib : EncoderLibraries()) expected.insert("f lib/sonnetrix/" + lib);
  if (SONNETRIX_HAS_GUI) {
    expected.insert({
        "l bin/sonnetrix -> ../lib/sonnetrix/Sonnetrix",
        "f lib/sonnetrix/Sonnetrix",
        "d share/applications",
        "f share/applications/sonnetrix.desktop",
        "d share/metainfo",
        "f share/metainfo/com.example.sonnetrix.metainfo.xml",
        "d share/icons",
        "d share/icons/hicolor",
    });
    // Each size adds two folders and one picture: "48x48" gives share/icons/hicolor/48x48, its
    // apps folder and apps/sonnetrix.png in it. Only "scalable" ends in svg.
    for (const char* size : {"scalable", "48x48", "64x64", "128x128", "256x256"}) {
      const std::string folder = std::string("share/icons/hicolor/") + size;
      expected.insert({"d " + folder, "d " + folder + "/apps"});
      expected.insert("f " + folder + "/apps/sonnetrix." +
                      (std::string(size) == "scalable" ? "svg" : "png"));
    }
  }
  const std::set<std::string> actual = Listing(prefix());
  std::vector<std::string> extra, missing;
  // set_difference needs both ranges sorted, which std::set provides. Taking the difference in
  // both directions makes a failure name just the stray or absent paths instead of printing two
  // full lists.
  std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(),
                      std::back_inserter(extra));
  std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(),
                      std::back_inserter(missing));
  EXPECT_EQ(extra, std::vector<std::string>{});
  EXPECT_EQ(missing, std::vector<std::string>{});
}

TEST_F(Installed, BinariesCarryNoRunPathAndTheVersionStampSurvives) {
  std::vector<std::string> files = {"sonnetrix-cli"};
  if (SONNETRIX_HAS_GUI) files.push_back("Sonnetrix");
  files.insert(files.end(), EncoderLibraries().begin(), EncoderLibraries().end());
  for (const std::string& file : files) {
    const Result r = Shell("readelf -d " + Quote((app() / file).string()));
    ASSERT_EQ(r.status, 0) << r.output;
    // Both names are needed, as "RPATH" is not contained in "RUNPATH". Either entry would make the
    // loader search a folder fixed at build time, and the installed program could then pick up
    // libraries from there.
    EXPECT_FALSE(Has(r.output, "RPATH") || Has(r.output, "RUNPATH")) << file << "\n" << r.output;
  }
  // The stamp must be present before it is compared: two files without one would give two empty
  // optionals, which are equal. The comparison shows that installing, which may rewrite the
  // binary, left the stamp as built.
  const auto installed = ReadVersionStamp((app() / "wmaudsdk.so").string());
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed, ReadVersionStamp(BuildDir + "/bin/wmaudsdk.so"));
}

// Through the link in bin/, with nothing from the build folder: the loader's own record of the
// files it opened names the installed libraries only.
TEST_F(Installed, CliConvertsToEveryFormatWithTheInstalledLibrariesOnly) {
  test::TempDir work;
  const std::string source = work / "tone.wav";
  test::WriteToneWav(source, 22050, 1, 16, 1.5, 880.0);
  const std::string cli = (prefix() / "bin/sonnetrix-cli").string();

  // LD_LIBRARY_PATH is dropped so that a value in the tester's environment can't lead the loader
  // to other libraries.
  const Result version = Shell("env -u LD_LIBRARY_PATH " + Quote(cli) + " --version");
  EXPECT_EQ(version.status, 0) << version.output;
  EXPECT_TRUE(Has(version.output, "sonnetrix-cli 2.3 (")) << version.output;

  struct Case {
    const char* format;
    const char* library;
    const char* codec;
    int sampleRate;
    int channels;
  };
  // The source is mono at 22050 Hz. MP3 and Ogg are expected to keep that, while WMA is expected
  // to come out as 44100 Hz stereo.
  const Case cases[] = {{"mp3", "lame_enc.so", "mp3", 22050, 1},
                        {"wma", "wmaudsdk.so", "wmav2", 44100, 2},
                        {"ogg", "vorbis.so", "vorbis", 22050, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    if (!fs::exists(app() / c.library)) continue;  // not built here: the file list says so
    const std::string out = work / c.format;
    fs::create_directory(out);
    // LD_DEBUG=files makes the loader print each file it opens. The two checks below search that
    // text, so it has to be part of the captured output.
    const Result r = Shell("env -u LD_LIBRARY_PATH LD_DEBUG=files " + Quote(cli) + " --quiet -f " +
                           c.format + " -o " + Quote(out) + " " + Quote(source));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Has(r.output, (app() / c.library).string())) << r.output;
    // This works only while the temporary folders lie outside the build folder; otherwise the
    // installed paths themselves would contain BuildDir.
    EXPECT_FALSE(Has(r.output, BuildDir)) << r.output;

    const test::DecodedAudio audio = test::DecodeFile(out + "/tone." + c.format);
    ASSERT_TRUE(audio.ok) << audio.error;
    EXPECT_EQ(audio.codec, c.codec);
    EXPECT_EQ(audio.sampleRate, c.sampleRate);
    EXPECT_EQ(audio.channels, c.channels);
    // Encoders pad the sound to whole frames, so the length is only held to 1.35 to 1.65 seconds.
    // The tone's frequency then shows that the sound itself came through, not just a file of the
    // right length.
    EXPECT_NEAR(audio.decodedSeconds(), 1.5, 0.15);
    EXPECT_NEAR(test::DominantFrequency(audio.planes[0], audio.sampleRate), 880.0, 5.0);
  }
}

TEST_F(Installed, DesktopEntryAndMetadataValidate) {
  if (!SONNETRIX_HAS_GUI) GTEST_SKIP() << "built without the desktop application";
  const Result entry = Shell("desktop-file-validate " +
                             Quote((prefix() / "share/applications/sonnetrix.desktop").string()));
  // The validator can print warnings and still exit with 0, so the output has to be empty as well.
  EXPECT_EQ(entry.status, 0) << entry.output;
  EXPECT_EQ(entry.output, "");
  const std::string desktop = ReadText(prefix() / "share/applications/sonnetrix.desktop");
  // A newline at the end of an entry pins the whole value. MimeType has none, since more types may
  // follow the first.
  for (const char* line : {"Name=Korvane Sonnetrix\n", "Exec=sonnetrix %F\n", "Icon=sonnetrix\n",
                           "Categories=AudioVideo;Audio;Qt;\n", "MimeType=audio/x-wav;"}) {
    EXPECT_TRUE(Has(desktop, line)) << line;
  }
  const Result meta =
      Shell("appstreamcli validate --no-net " +
            Quote((prefix() / "share/metainfo/com.example.sonnetrix.metainfo.xml").string()));
  EXPECT_EQ(meta.status, 0) << meta.output;
  const std::string xml = ReadText(prefix() / "share/metainfo/com.example.sonnetrix.metainfo.xml");
  EXPECT_TRUE(Has(xml, "<release version=\"2.3\""));
  EXPECT_TRUE(Has(xml, "<screenshot"));
}

TEST_F(Installed, IconsAreTheApplicationIconAtTheirSizes) {
  if (!SONNETRIX_HAS_GUI) GTEST_SKIP() << "built without the desktop application";
  for (int size : {48, 64, 128, 256}) {
    const std::string png = (prefix() / ("share/icons/hicolor/" + std::to_string(size) + "x" +
                                         std::to_string(size) + "/apps/sonnetrix.png"))
                                .string();
    // The format has no newline at its end, so the output for the 48-pixel icon is exactly "48
    // 48". A missing or unreadable picture gives other text and fails the same comparison.
    const Result r = Shell("identify -format '%w %h' " + Quote(png));
    EXPECT_EQ(r.output, std::to_string(size) + " " + std::to_string(size)) << png;
  }
  // The scalable drawing, rendered at 256 pixels, is the painted 256-pixel picture.
  if (Shell("command -v rsvg-convert").status != 0) GTEST_SKIP() << "rsvg-convert is not installed";
  test::TempDir work;
  const std::string svg = (prefix() / "share/icons/hicolor/scalable/apps/sonnetrix.svg").string();
  const Result render =
      Shell("rsvg-convert -w 256 -h 256 -o " + Quote(work / "svg.png") + " " + Quote(svg));
  ASSERT_EQ(render.status, 0) << render.output;
  // The exit status is not checked, because compare also returns non-zero for pictures that merely
  // differ. The number it prints decides.
  const Result diff = Shell(
      "compare -metric RMSE " + Quote(work / "svg.png") + " " +
      Quote((prefix() / "share/icons/hicolor/256x256/apps/sonnetrix.png").string()) + " null:");
  // "RMSE (normalised)": small for the same drawing, large for any other.
  const auto open = diff.output.find('(');
  ASSERT_NE(open, std::string::npos) << diff.output;
  // stod reads from just after the bracket and stops at the closing one: "1310.7 (0.02)" gives
  // 0.02, which passes. The limit of 0.03 is 3 percent of the full range and leaves room for
  // differences between renderers.
  EXPECT_LT(std::stod(diff.output.substr(open + 1)), 0.03) << diff.output;
}

TEST_F(Installed, ManPageRendersWithOurDescriptionAndExamples) {
  // The fixed width keeps the one-line description and the example from being wrapped in a narrow
  // terminal, and col -b removes the overstrikes used for bold text, which would split the words
  // searched for.
  const Result r =
      Shell("MANWIDTH=100 man -l " +
            Quote((prefix() / "share/man/man1/sonnetrix-cli.1.gz").string()) + " | col -b");
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* text :
       {"sonnetrix-cli - convert WAV files to MP3, WMA or Ogg Vorbis", "SYNOPSIS", "DESCRIPTION",
        "EXAMPLES", "sonnetrix-cli -b 192 take1.wav take2.wav", "--format", "--bitrate",
        "--quality", "--settings", "--no-tags", "--tag", "--replaygain"}) {
    EXPECT_TRUE(Has(r.output, text)) << text << "\n" << r.output;
  }
}

// Completes the words of `line` (the cursor at its end) as bash would, with our completion.
std::string Complete(const fs::path& prefix, const fs::path& cwd, const std::string& line) {
  // Sets by hand the variables bash fills before it calls a completion function. read drops a
  // trailing space, so an empty word is added for it: "sonnetrix-cli -f " becomes three words with
  // COMP_CWORD 2, and the value is completed rather than "-f" itself. The candidates come back
  // sorted, each followed by one space.
  const std::string script =
      "source /usr/share/bash-completion/bash_completion; source " +
      Quote((prefix / "share/bash-completion/completions/sonnetrix-cli").string()) + "; cd " +
      Quote(cwd.string()) + "; COMP_LINE=" + Quote(line) +
      "; COMP_POINT=${#COMP_LINE}; read -ra COMP_WORDS <<<\"$COMP_LINE\"; "
      "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=(''); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
      "_sonnetrix_cli; printf '%s\\n' \"${COMPREPLY[@]}\" | sort | tr '\\n' ' '";
  return Shell("bash -c " + Quote(script)).output;
}

TEST_F(Installed, BashCompletionOffersOptionsAndValues) {
  if (!fs::exists("/usr/share/bash-completion/bash_completion")) {
    GTEST_SKIP() << "bash-completion is not installed";
  }
  test::TempDir dir;
  fs::create_directory(dir / "sub");
  // Files of several kinds, in both cases of letters, so that each completion has something to
  // leave out: c.mp3 and s.ini must not be offered as sources, and only sub may follow -o.
  for (const char* name : {"a.wav", "B.WAV", "c.mp3", "s.ini", "d.flac", "E.AIFF"}) {
    std::ofstream(dir / name) << "x";
  }
  // The expected lists are in text order, not by value: 128 comes before 32, and capitals before
  // small letters. The two -b lines show that the bitrates offered depend on the format given
  // earlier in the line.
  const struct {
    const char* line;
    const char* expected;
  } cases[] = {
      {"sonnetrix-cli --f", "--files-from --format "},
      {"sonnetrix-cli --on-", "--on-exist "},
      {"sonnetrix-cli --on-exist ", "number overwrite skip "},
      {"sonnetrix-cli -f ", "mp3 ogg wma "},
      {"sonnetrix-cli -b ", "128 192 256 32 320 64 96 "},
      {"sonnetrix-cli -f wma -b ", "128 160 48 64 80 96 "},
      {"sonnetrix-cli -q 1", "1 10 "},
      {"sonnetrix-cli -o ", "sub "},
      {"sonnetrix-cli --settings ", "s.ini sub "},
      {"sonnetrix-cli --downmix ", "mono stereo "},
      {"sonnetrix-cli --replaygain ", "album track "},
      {"sonnetrix-cli --tag AR", "ARTIST= "},
      {"sonnetrix-cli ", "B.WAV E.AIFF a.wav d.flac sub "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Complete(prefix(), dir.path(), c.line), c.expected) << c.line;
}

// The desktop application from the installed copy on an X server: where Ok saves the settings
// (read-only program folder: the user's config folder; writable: beside the executable) and files
// on the command line. See desktop-xvfb.sh.
TEST_F(Installed, DesktopApplicationUnderXvfb) {
  if (!SONNETRIX_HAS_GUI || std::string(SONNETRIX_XWINDOW).empty()) {
    GTEST_SKIP() << "needs the desktop application, xvfb-run and the X helper";
  }
  test::TempDir fixtures;
  test::WriteToneWav(fixtures / "a.wav", 44100, 2, 16, 1.0, 440.0);
  test::WriteToneWav(fixtures / "b.wav", 22050, 1, 16, 2.0, 660.0);
  std::ofstream(fixtures / "notes.txt") << "not a wave file";
  const char* shots = std::getenv("SONNETRIX_SHOTS");
  // With -a xvfb-run picks a free display number, so parallel runs don't collide. With -noreset
  // the server keeps its state when its last client leaves, as happens between short-lived helper
  // calls. The folder for screenshots is passed only when the variable is set.
  const Result r = Shell("xvfb-run -a -s '-screen 0 1024x768x24 -noreset' bash " +
                         Quote(SourceDir + "/tests/install/desktop-xvfb.sh") + " " +
                         Quote(prefix().string()) + " " + Quote(SONNETRIX_XWINDOW) + " " +
                         Quote(fixtures.path().string()) + (shots ? " " + Quote(shots) : ""));
  // Exit status 77 is the script's way to say it can't run here; its output becomes the reason for
  // the skip.
  if (r.status == 77) GTEST_SKIP() << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace

// The environment is made with new because googletest takes ownership and deletes it. Its SetUp,
// and so the install, runs inside RUN_ALL_TESTS before the first test.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new InstalledCopy);
  return RUN_ALL_TESTS();
}
