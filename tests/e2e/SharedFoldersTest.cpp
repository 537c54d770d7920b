// Shared output folders (sticky, anyone may write) holding links another user planted: folders the
// run makes or enters below them, and the run's record, never lead through such a link, whatever
// fs.protected_symlinks says; nor is another user's file there taken as the record. Another user
// is simulated by running `ln` as nobody (uid 65534), or by giving a file to nobody.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Decode.h"
#include "support/TagFixtures.h"
#include "support/WavFixture.h"

namespace sonnetrix {
namespace {

namespace fs = std::filesystem;
using test::Contains;
using test::ReadFileBytes;
using test::RunCli;

// Every entry under `root` with its bytes (folders and links by their kind), to show that nothing
// was added, removed or changed there.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).string();
    entries[name] = entry.is_symlink()     ? "link"
                    : entry.is_directory() ? "folder"
                                           : ReadFileBytes(entry.path());
  }
  return entries;
}

void ExpectTone(const std::string& path, double seconds) {
  SCOPED_TRACE(path);
  const test::DecodedAudio audio = test::DecodeFile(path);
  ASSERT_TRUE(audio.ok) << audio.error;
  EXPECT_EQ(audio.codec, "mp3");
  EXPECT_NEAR(audio.decodedSeconds(), seconds, 0.1);
  EXPECT_NEAR(test::DominantFrequency(audio.planes[0], audio.sampleRate), 1000, 3);
}

// A temporary folder that nobody (uid 65534) can reach into, with a shared folder "share", a
// victim's folder "victim" and tagged sources in "music": sub/Title.wav (artist "Artist", 0.4 s)
// and other.wav (artist "Band", title "Other", 0.6 s).
class SharedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "another user needs root to switch to";
    fs::permissions(dir.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directories(music / "sub");
    test::WriteToneWavWithChunks(
        music / "sub/Title.wav",
        {{"LIST", test::InfoList({{"IART", "Artist"}, {"INAM", "Title"}})}}, 44100, 0.4);
    test::WriteToneWavWithChunks(music / "other.wav",
                                 {{"LIST", test::InfoList({{"IART", "Band"}, {"INAM", "Other"}})}},
                                 44100, 0.6);
    MakeShare();
  }

  // An empty shared folder, and the victim's folder as it was.
  void MakeShare() {
    fs::remove_all(share);
    fs::create_directory(share);
    fs::permissions(share, fs::perms::all | fs::perms::sticky_bit);
    fs::remove_all(victim);
    fs::create_directory(victim);
    std::ofstream(victim / "Title.mp3") << "the victim's own file";
    std::ofstream(victim / "notes.txt") << "the victim's notes";
  }

  // A link at `at` to `target`, made by `uid`.
  static void PlantLink(const fs::path& target, const fs::path& at, uid_t uid) {
    test::ChildLimits user;
    user.user = uid;
    ASSERT_EQ(test::RunProgram({"/bin/ln", "-s", target, at}, user).status, 0);
    ASSERT_TRUE(fs::is_symlink(at));
  }

  test::TempDir dir;
  const fs::path share = dir / "share";
  const fs::path victim = dir / "victim";
  const fs::path music = dir / "music";
};

constexpr uid_t kNobody = 65534;

// A folder of the name pattern, or of a walked tree, that stands in the shared folder as another
// user's link: the file that would go through it fails with a message naming the link, nothing
// reaches (or is made in) the victim's folder, and the other file is converted all the same. A link
// of the user's own there is followed as before.
TEST_F(SharedFolder, AnotherUsersFolderLinkIsNotEntered) {
  const std::vector<std::string> byArtist = {"--name", "{artist}/{title}", music / "sub/Title.wav",
                                             music / "other.wav"};
  const std::vector<std::string> byAlbum = {
      "--name",      "{artist}/{album}/{title}", "--tag",
      "ALBUM=Album", music / "sub/Title.wav",    music / "other.wav"};
  const std::vector<std::string> walked = {"-r", music};
  struct Case {
    const char* name;
    const char* link;  // below share, to the victim's folder
    uid_t plantedBy;
    const std::vector<std::string>& args;
    const char* otherOutput;  // below share
  };
  const Case cases[] = {
      {"name pattern", "Artist", kNobody, byArtist, "Band/Other.mp3"},
      {"folder made below the link", "Artist", kNobody, byAlbum, "Band/Album/Other.mp3"},
      {"walked tree", "sub", kNobody, walked, "other.mp3"},
      {"own link", "Artist", geteuid(), byArtist, "Band/Other.mp3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeShare();
    PlantLink(victim, share / c.link, c.plantedBy);
    const auto before = Snapshot(victim);
    std::vector<std::string> args = {"-o", share};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = RunCli(args);
    ExpectTone(share / c.otherOutput, 0.6);
    if (c.plantedBy == geteuid()) {
      EXPECT_EQ(r.status, 0) << r.err;
      ExpectTone(victim / "Title.mp3", 0.4);
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, (music / "sub/Title.wav").string() + ": Error: ")) << r.err;
    EXPECT_TRUE(Contains(r.err, "'" + (share / c.link).string() + "': another user's link"))
        << r.err;
    EXPECT_TRUE(Contains(r.err, "1 of 2 files converted.")) << r.err;
    EXPECT_EQ(Snapshot(victim), before);
    EXPECT_TRUE(fs::is_symlink(share / c.link));
  }

  // The output folder itself, named through such a link, is refused before anything is converted.
  MakeShare();
  PlantLink(victim, share / "Artist", kNobody);
  const auto before = Snapshot(victim);
  const auto r = RunCli({"-o", share / "Artist/new", music / "other.wav"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(Contains(r.err, "'" + (share / "Artist").string() + "': another user's link"))
      << r.err;
  EXPECT_EQ(Snapshot(victim), before);
}

// The run's record at a name where another user's link stands in the shared folder (to a file of
// the victim's, to a name there that does not exist yet, or on the way to the record), or where
// another user's own record stands, is refused before anything is converted and nothing of theirs
// changes; a link of the user's own there is followed.
TEST_F(SharedFolder, AnotherUsersLinkOrFileAtTheRecordIsLeftAlone) {
  const std::string theirRecord = "{\"source\":\"theirs.wav\"}\n";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string report;
    const char* problem;
  };
  const Case cases[] = {
      {"link to a file", [&] { PlantLink(victim / "notes.txt", share / "report.jsonl", kNobody); },
       share / "report.jsonl", "another user's link in a shared folder"},
      {"link to a new name",
       [&] { PlantLink(victim / "new.jsonl", share / "report.jsonl", kNobody); },
       share / "report.jsonl", "another user's link in a shared folder"},
      {"link on the way", [&] { PlantLink(victim, share / "logs", kNobody); },
       share / "logs/report.jsonl", "another user's link in a shared folder"},
      {"their record",
       [&] {
         std::ofstream(share / "report.jsonl") << theirRecord;
         ASSERT_EQ(::chown((share / "report.jsonl").c_str(), kNobody, kNobody), 0);
       },
       share / "report.jsonl", "another user's file in a shared folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeShare();
    c.plant();
    const auto shareBefore = Snapshot(share);
    const auto before = Snapshot(victim);
    const auto r = RunCli({"-o", dir / "out", "--report", c.report, music / "other.wav"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(Contains(r.err, c.problem)) << r.err;
    EXPECT_EQ(Snapshot(victim), before);
    EXPECT_EQ(Snapshot(share), shareBefore);
    EXPECT_TRUE(!fs::exists(dir / "out") || fs::is_empty(dir / "out"));
  }
  MakeShare();
  PlantLink(victim / "own.jsonl", share / "report.jsonl", geteuid());
  const auto r =
      RunCli({"-o", dir / "out", "--report", share / "report.jsonl", music / "other.wav"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(ReadFileBytes(victim / "own.jsonl"), "\"status\":\"converted\""));
}

}  // namespace
}  // namespace sonnetrix
