// The Debian package: what cpack builds, read back with dpkg-deb; and, as root in CI only, a real
// dpkg -i, a run from /usr/bin and a dpkg -r that leaves nothing of ours behind.
#include <gtest/gtest.h>

#include "support/ChildProcess.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/Decode.h"
#include "support/WavFixture.h"

namespace fs = std::filesystem;
using namespace sonnetrix;

namespace {

const std::string BuildDir = SONNETRIX_BUILD_DIR;
// These constants are built in the order written, each from the one before, so they must stay in
// this order. The package's file name holds the version and has to change together with the
// Version field checked below.
const fs::path PackageDir = fs::path(BuildDir) / "packaging/deb";
const fs::path Deb = PackageDir / "sonnetrix_2.3-1_amd64.deb";

using Result = test::ShellResult;
using test::Quote;
using test::Shell;

bool Has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The paths (not folders) the package holds, as absolute paths on the target system.
std::vector<std::string> PackagedFiles() {
  std::vector<std::string> files;
  // Each line looks like that of a long tar listing: the mode first, whose leading "d" marks a
  // folder, and the path last, starting with "./".
  std::istringstream contents(Shell("dpkg-deb --contents " + Quote(Deb.string())).output);
  for (std::string line; std::getline(contents, line);) {
    if (line.empty() || line[0] == 'd') continue;
    // Cuts from the slash of the first "./", then drops a link's target: "./usr/bin/sonnetrix-cli
    // -> ../lib/sonnetrix/sonnetrix-cli" becomes "/usr/bin/sonnetrix-cli". For a plain file the
    // second search finds nothing, and substr keeps the whole path.
    std::string path = line.substr(line.find("./") + 1);
    path = path.substr(0, path.find(" -> "));
    files.push_back(path);
  }
  return files;
}

TEST(Package, CpackBuildsTheDebWithItsDependenciesAndFiles) {
  // Clears what an earlier run left, so that the package found afterwards can only come from this
  // cpack call.
  fs::remove_all(PackageDir);
  const Result built =
      Shell("cd " + Quote(BuildDir) + " && cpack -G DEB -B " + Quote(PackageDir.string()));
  ASSERT_EQ(built.status, 0) << built.output;
  ASSERT_TRUE(fs::exists(Deb)) << built.output;

  const Result info = Shell("dpkg-deb --info " + Quote(Deb.string()));
  ASSERT_EQ(info.status, 0) << info.output;
  // dpkg-deb indents the control fields by one space, and the newline pins the end of a value.
  // Maintainer has none, since more text may follow the name.
  for (const char* field : {" Package: sonnetrix\n", " Version: 2.3-1\n", " Architecture: amd64\n",
                            " Section: sound\n", " Maintainer: Korvane Sonnetrix maintainers",
                            " Description: converts WAV files to MP3, WMA or Ogg Vorbis\n"}) {
    EXPECT_TRUE(Has(info.output, field)) << field << "\n" << info.output;
  }
  // Computed from the binaries: the C library, the encoders' libraries, Qt for the window.
  std::vector<std::string> depends = {"libc6",      "libstdc++6",  "libmp3lame0",
                                      "libavcodec", "libavformat", "libswresample"};
  if (SONNETRIX_HAS_VORBIS) depends.insert(depends.end(), {"libvorbisenc2", "libogg0"});
  if (SONNETRIX_HAS_GUI)
    depends.insert(depends.end(), {"libqt6widgets6", "libqt6network6", "qt6-qpa-plugins"});
  // Without a Depends field find gives npos and substr throws, which googletest reports as a
  // failure. The names are matched as parts of the text, so "libavcodec" fits whatever version
  // number the package name carries.
  const std::string dependsLine = info.output.substr(info.output.find(" Depends: "));
  for (const std::string& d : depends) EXPECT_TRUE(Has(dependsLine, d)) << d << "\n" << info.output;

  const Result contents = Shell("dpkg-deb --contents " + Quote(Deb.string()));
  ASSERT_EQ(contents.status, 0) << contents.output;
  std::vector<std::string> expected = {"/usr/bin/sonnetrix-cli",
                                       "/usr/lib/sonnetrix/sonnetrix-cli",
                                       "/usr/lib/sonnetrix/lame_enc.so",
                                       "/usr/lib/sonnetrix/wmaudsdk.so",
                                       "/usr/share/man/man1/sonnetrix-cli.1.gz",
                                       "/usr/share/bash-completion/completions/sonnetrix-cli"};
  if (SONNETRIX_HAS_VORBIS) expected.push_back("/usr/lib/sonnetrix/vorbis.so");
  if (SONNETRIX_HAS_GUI) {
    expected.insert(expected.end(), {"/usr/bin/sonnetrix", "/usr/lib/sonnetrix/Sonnetrix",
                                     "/usr/share/applications/sonnetrix.desktop",
                                     "/usr/share/metainfo/com.example.sonnetrix.metainfo.xml",
                                     "/usr/share/icons/hicolor/scalable/apps/sonnetrix.svg",
                                     "/usr/share/icons/hicolor/48x48/apps/sonnetrix.png",
                                     "/usr/share/icons/hicolor/64x64/apps/sonnetrix.png",
                                     "/usr/share/icons/hicolor/128x128/apps/sonnetrix.png",
                                     "/usr/share/icons/hicolor/256x256/apps/sonnetrix.png"});
  }
  // Both lists are sorted because vectors compare element by element. Equality then catches a file
  // too many as well as one too few.
  std::vector<std::string> files = PackagedFiles();
  std::sort(files.begin(), files.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files, expected) << contents.output;
  // PackagedFiles drops link targets, so the target is checked in the raw listing. It is relative,
  // as in the installed prefix.
  EXPECT_TRUE(Has(contents.output, "./usr/bin/sonnetrix-cli -> ../lib/sonnetrix/sonnetrix-cli"))
      << contents.output;
}

bool PackageInstalled() {
  // True only for a fully installed package. A removed one whose record remains has another
  // status, and an unknown one gives no such text, so both count as not installed.
  return Shell("dpkg-query -W -f='${Status}' sonnetrix").output == "install ok installed";
}

// Removes the package at the end of the scope, whatever happened in it.
struct RemoveAtEnd {
  // Goes by the package's name, so it would also remove a copy that was there before the test.
  // Create one only after PackageInstalled() has returned false.
  ~RemoveAtEnd() { Shell("dpkg -r sonnetrix"); }
};

TEST(SystemPackage, InstallsRunsFromUsrBinAndRemovesCleanly) {
  const char* ci = std::getenv("CI");
  const char* optIn = std::getenv("SONNETRIX_SYSTEM_TESTS");
  // Root alone is not enough: CI must be set to some non-empty value, or SONNETRIX_SYSTEM_TESTS to
  // exactly "1".
  if (geteuid() != 0 || !((ci && *ci) || (optIn && std::string(optIn) == "1"))) {
    GTEST_SKIP() << "changes the system: runs as root with CI or SONNETRIX_SYSTEM_TESTS=1 set";
  }
  if (PackageInstalled()) {
    GTEST_SKIP() << "a sonnetrix package is installed already; it is left alone";
  }
  ASSERT_TRUE(fs::exists(Deb)) << "install.Package builds it";
  const std::vector<std::string> files = PackagedFiles();
  // With an empty list both loops over the files would pass without checking anything.
  ASSERT_FALSE(files.empty());
  {
    // Declared before dpkg -i, so a failed assertion or a half-done install is still cleaned up.
    // The inner scope ends before the checks for leftovers, which need the removal to have
    // happened.
    RemoveAtEnd remove;
    const Result installed = Shell("dpkg -i " + Quote(Deb.string()));
    ASSERT_EQ(installed.status, 0) << installed.output;
    // symlink_status looks at the link itself. That matters most in the loop after the removal: a
    // link left in /usr/bin with its target gone would count as absent if exists followed it.
    for (const std::string& f : files) EXPECT_TRUE(fs::exists(fs::symlink_status(f))) << f;

    const Result version = Shell("/usr/bin/sonnetrix-cli --version");
    EXPECT_EQ(version.status, 0) << version.output;
    EXPECT_TRUE(Has(version.output, "sonnetrix-cli 2.3 (lame-enc ")) << version.output;

    test::TempDir work;
    test::WriteToneWav(work / "tone.wav", 44100, 2, 16, 1.0, 1000.0);
    // Neither format nor output folder is given, so this also checks the defaults: an MP3 in the
    // source's folder.
    const Result converted =
        Shell("cd " + Quote(work.path().string()) + " && /usr/bin/sonnetrix-cli --quiet tone.wav");
    ASSERT_EQ(converted.status, 0) << converted.output;
    const test::DecodedAudio audio = test::DecodeFile(work / "tone.mp3");
    ASSERT_TRUE(audio.ok) << audio.error;
    EXPECT_EQ(audio.codec, "mp3");
    EXPECT_EQ(audio.channels, 2);
    EXPECT_NEAR(test::DominantFrequency(audio.planes[0], audio.sampleRate), 1000.0, 5.0);
  }
  EXPECT_FALSE(PackageInstalled());
  for (const std::string& f : files) EXPECT_FALSE(fs::exists(fs::symlink_status(f))) << f;
  // Checked separately, since PackagedFiles lists no folders and an empty one left behind would go
  // unnoticed.
  EXPECT_FALSE(fs::exists("/usr/lib/sonnetrix"));
  // dpkg keeps the record of a removed package that has maintainer scripts until it is purged.
  EXPECT_EQ(Shell("dpkg --purge sonnetrix").status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Suites run in the order they are defined, so Package builds the file that SystemPackage
  // installs. A filter that picks only the latter needs a package from an earlier run.
  return RUN_ALL_TESTS();
}
