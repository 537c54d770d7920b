// Batches: walked trees and name patterns, outputs that already exist, runs killed and resumed,
// shards, and the run's record. The converter runs as a child process; outputs are decoded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "cli/Report.h"
#include "cli/Sources.h"
#include "conversion/ConvertThread.h"
#include "conversion/OutputPlacement.h"
#include "platform/Messages.h"
#include "ReportLines.h"
#include "support/ChildProcess.h"
#include "support/Decode.h"
#include "support/NullObserver.h"
#include "support/TagFixtures.h"
#include "support/WavFixture.h"

namespace sonnetrix {
namespace {

namespace fs = std::filesystem;
using test::Contains;
using test::ReadFileBytes;
using test::ReportLines;
using test::RunCli;
using test::Str;

// Every regular file under `root`, by its path relative to it, with its bytes.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files[entry.path().lexically_relative(root).string()] = ReadFileBytes(entry.path());
    }
  }
  return files;
}

std::set<std::string> Names(const std::map<std::string, std::string>& tree) {
  std::set<std::string> names;
  for (const auto& [name, bytes] : tree) names.insert(name);
  return names;
}

void ExpectTone(const std::string& path, double seconds, double frequency) {
  SCOPED_TRACE(path);
  const test::DecodedAudio audio = test::DecodeFile(path);
  ASSERT_TRUE(audio.ok) << audio.error;
  EXPECT_NEAR(audio.decodedSeconds(), seconds, 0.1);
  EXPECT_NEAR(test::DominantFrequency(audio.planes[0], audio.sampleRate), frequency, 3);
}

TEST(BatchNames, PatternsBuildSafeNamesInTheOutputFolder) {
  const Source walked{"/src/sub dir/Take 1.wav", "sub dir"};
  const Source given{"/music/x.y.wav", ""};
  const NameFields none;
  NameFields tags;
  tags.title = "Intro: \"Why?\"";
  tags.artist = "AC/DC";
  tags.album = "..";
  tags.track = "3/12";
  tags.date = "1980";
  NameFields nine, ten, third, hundreds, trackOnly;
  nine.track = "9";
  ten.track = "10";
  third.track = "3/12";
  hundreds.track = "123";
  trackOnly.track = "3";
  struct Case {
    Source source;
    const char* pattern;
    const NameFields& fields;
    const char* outputDir;
    const char* expected;
  };
  const Case cases[] = {
      // The default mirrors a walked tree under an output folder, and is today's name without.
      {walked, "{dir}/{name}", none, "/out", "/out/sub dir/Take 1.mp3"},
      {walked, "{dir}/{name}", none, "", "/src/sub dir/Take 1.mp3"},
      {given, "{dir}/{name}", none, "/out/", "/out/x.y.mp3"},
      // Tags: unsafe characters replaced, "/" in a value makes no folder, ".." is no folder.
      {walked, "{artist}/{album}/{track} {title}", tags, "/out",
       "/out/AC_DC/_/03 Intro_ _Why__.mp3"},
      // Missing tags: the title falls back to the name; empty folders and blanks go.
      {walked, "{artist}/{album}/{track} {title}", none, "/out", "/out/Take 1.mp3"},
      {given, "{date} - {name}", tags, "", "/music/1980 - x.y.mp3"},
      {given, "{album}", none, "/out", "/out/x.y.mp3"},
      {given, "../{name}", none, "/out", "/out/_/x.y.mp3"},
      // {track} has two digits at least, without the count after "/"; a missing title is the
      // file's name, even when other tags are there.
      {given, "{track}", nine, "/out", "/out/09.mp3"},
      {given, "{track}", ten, "/out", "/out/10.mp3"},
      {given, "{track}", third, "/out", "/out/03.mp3"},
      {given, "{track}", hundreds, "/out", "/out/123.mp3"},
      {walked, "{track} - {title}", trackOnly, "/out", "/out/03 - Take 1.mp3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(PatternOutputPath(c.source, c.pattern, c.fields, c.outputDir, ".mp3"), c.expected);
  }
}

// The k of `count` whose shard `path` falls to; -1 unless exactly one.
int ShardOf(const std::string& path, unsigned count) {
  int shard = -1;
  for (unsigned k = 0; k < count; ++k) {
    if (!InShard(path, k, count)) continue;
    if (shard >= 0) return -1;
    shard = static_cast<int>(k);
  }
  return shard;
}

TEST(BatchShards, OneFileFallsToOneShardHoweverItIsNamed) {
  // ".." after a link is the folder above where the link leads, as the system opens it: that
  // file's shard, not the shard of the file the path names lexically.
  test::TempDir dir;
  for (const char* folder : {"dir", "other", "a/b", "a/dir"}) fs::create_directories(dir / folder);
  const std::string file = dir / "dir/x.wav", elsewhere = dir / "a/dir/x.wav";
  std::ofstream(file) << "x";
  std::ofstream(elsewhere) << "y";
  fs::create_directory_symlink("a/b", dir / "link");                  // relative
  fs::create_directory_symlink(dir / "a/b", dir / "other/absolute");  // absolute
  fs::create_directory_symlink("link", dir / "chain");                // a link to a link
  struct Case {
    std::string path, sameAs;
  };
  const Case cases[] = {
      {dir / "dir/./x.wav", file},
      {dir / "other/../dir/x.wav", file},
      {dir / ".//dir//x.wav", file},
      {dir / "dir/../dir/./x.wav", file},
      {dir / "link/../dir/x.wav", elsewhere},
      {dir / "other/absolute/../dir/x.wav", elsewhere},
      {dir / "chain/../dir/x.wav", elsewhere},
      {dir / "link/../../dir/x.wav", file},
  };
  bool told = false;  // the two files fall apart for some count
  for (unsigned count = 2; count <= 16; ++count) {
    SCOPED_TRACE(count);
    ASSERT_GE(ShardOf(file, count), 0);
    told = told || ShardOf(file, count) != ShardOf(elsewhere, count);
    for (const Case& c : cases) {
      EXPECT_EQ(ShardOf(c.path, count), ShardOf(c.sameAs, count)) << c.path;
    }
  }
  EXPECT_TRUE(told);
}

TEST(BatchReport, LinesAreJsonWithEveryByteKept) {
  FileRecord record;
  record.source = "/in/caf\xE9 \"q\"\\\n.wav";   // Latin-1, a quote, a backslash, a line end
  record.output = "/out/\xC3\xA9t\xC3\xA9.mp3";  // UTF-8
  record.format = "mp3";
  record.status = "failed";
  record.message = "Error: This is not a valid Wave file";
  record.seconds = 1.5;
  record.inputBytes = 5000000000ull;
  const std::string line = RunReport::Line(record);
  ASSERT_TRUE(line.ends_with("}\n"));
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_TRUE(Contains(line, R"("source":"/in/caf\udce9 \"q\"\\\u000a.wav")")) << line;
  EXPECT_TRUE(Contains(line, "\"output\":\"/out/\xC3\xA9t\xC3\xA9.mp3\"")) << line;
  QJsonParseError error;
  const QJsonObject object =
      QJsonDocument::fromJson(QByteArray::fromStdString(line), &error).object();
  ASSERT_EQ(error.error, QJsonParseError::NoError) << line;
  EXPECT_EQ(object.value("input_bytes").toDouble(), 5e9);
  EXPECT_EQ(object.value("seconds").toDouble(), 1.5);
  EXPECT_EQ(Str(object, "status"), "failed");
}

// -r walks folders (audio files only, links to folders not followed) and mirrors them under -o.
TEST(Batch, WalkedTreeIsMirrored) {
  test::TempDir dir;
  const fs::path src = dir / "src";
  fs::create_directories(src / "sub dir/deeper");
  test::WriteToneWav(src / "a.wav", 44100, 2, 16, 0.5, 440);
  test::WriteToneWav(src / "sub dir/b \xC3\xA9.wav", 22050, 1, 16, 0.5, 660);
  test::WriteToneWav(src / "sub dir/deeper/c.WAV", 44100, 1, 8, 0.5, 880);
  std::ofstream(src / "notes.txt") << "not audio";
  fs::create_directory_symlink(src / "sub dir", src / "link to folder");
  fs::create_directory(dir / "elsewhere");
  test::WriteToneWav(dir / "elsewhere/d.wav", 44100, 1, 16, 0.5, 550);
  fs::create_directory_symlink(dir / "elsewhere", src / "sub dir/outside");

  const auto r = RunCli({"-r", "-f", "ogg", "-o", dir / "out", src.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "3 of 3 files converted.")) << r.err;
  EXPECT_EQ(Names(Tree(dir / "out")),
            (std::set<std::string>{"a.ogg", "sub dir/b \xC3\xA9.ogg", "sub dir/deeper/c.ogg"}));
  ExpectTone(dir / "out/sub dir/b \xC3\xA9.ogg", 0.5, 660);
  ExpectTone(dir / "out/sub dir/deeper/c.ogg", 0.5, 880);

  // Without -r a folder is an error, and the rest is converted.
  const auto plain = RunCli({"-o", dir / "flat", src.string(), src / "a.wav"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_TRUE(Contains(plain.err, "is a folder; -r converts the audio files in it")) << plain.err;
  ExpectTone(dir / "flat/a.mp3", 0.5, 440);

  // A list from a pipe, as `--files-from <(find ...)` gives it.
  const auto piped =
      test::Shell("printf '%s\\n' " + test::Quote(src / "a.wav") + " | " +
                  test::Quote(test::CliPath()) + " --quiet --files-from /dev/stdin -o " +
                  test::Quote(dir / "piped") + " 2>&1 || true; ls " + test::Quote(dir / "piped"));
  EXPECT_TRUE(Contains(piped.output, "a.mp3")) << piped.output;

  // A list file, NUL-separated, and a pattern that flattens the tree.
  std::ofstream(dir / "list", std::ios::binary)
      << (src / "a.wav").string() << '\0' << (src / "sub dir/deeper/c.WAV").string() << '\0';
  const auto listed = RunCli({"--files-from", dir / "list", "-0", "-o", dir / "listed", "--name",
                              "{artist}/{track} {title}"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(Names(Tree(dir / "listed")), (std::set<std::string>{"a.mp3", "c.mp3"}));

  // Names from the source's tags (RIFF INFO here), made safe; --tag overrides one.
  test::WriteToneWavWithChunks(
      dir / "tagged.wav",
      {{"LIST",
        test::InfoList(
            {{"INAM", "Intro: \"Why?\""}, {"IART", "AC/DC"}, {"IPRD", "Live"}, {"IPRT", "3"}})}});
  const auto tagged = RunCli({"-o", dir / "tagged", "--name", "{artist}/{album}/{track} {title}",
                              "--tag", "ALBUM=Best of", dir / "tagged.wav"});
  EXPECT_EQ(tagged.status, 0) << tagged.err;
  EXPECT_EQ(Names(Tree(dir / "tagged")),
            (std::set<std::string>{"AC_DC/Best of/03 Intro_ _Why__.mp3"}));
  // A track without a title: the title is the file's name.
  test::WriteToneWavWithChunks(dir / "Take 1.wav",
                               {{"LIST", test::InfoList({{"IART", "Band"}, {"IPRT", "3"}})}});
  const auto untitled =
      RunCli({"-o", dir / "untitled", "--name", "{track} - {title}", dir / "Take 1.wav"});
  EXPECT_EQ(untitled.status, 0) << untitled.err;
  EXPECT_EQ(Names(Tree(dir / "untitled")), (std::set<std::string>{"03 - Take 1.mp3"}));
}

// --on-exist in the CLI, and ExistingOutput in the worker the window uses.
TEST(Batch, ExistingOutputsAreOverwrittenSkippedOrKeptBeside) {
  test::TempDir dir;
  test::WriteToneWav(dir / "a.wav", 44100, 2, 16, 0.5, 440);
  const std::string old = "an older output";
  struct Case {
    const char* rule;
    std::set<std::string> names;  // the outputs after two runs
    const char* summary;
  };
  const Case cases[] = {
      {"overwrite", {"a.mp3"}, "1 of 1 files converted."},
      {"skip", {"a.mp3"}, "0 of 1 files converted, 1 skipped (their outputs exist)."},
      {"number", {"a.mp3", "a (2).mp3", "a (3).mp3"}, "1 of 1 files converted."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    std::ofstream(dir / "out/a.mp3") << old;
    for (int run = 0; run < 2; ++run) {
      const auto r = RunCli({"--on-exist", c.rule, "-o", dir / "out", dir / "a.wav"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(Contains(r.err, c.summary)) << r.err;
    }
    const auto tree = Tree(dir / "out");
    EXPECT_EQ(Names(tree), c.names);
    EXPECT_EQ(tree.at("a.mp3") == old, std::string(c.rule) != "overwrite");
    for (const auto& [name, bytes] : tree) {
      if (bytes != old) ExpectTone(dir / ("out/" + name), 0.5, 440);
    }
  }

  // A folder at the name is no output that exists: --resume does not count it as done.
  fs::create_directories(dir / "folder/a.mp3");
  const auto folder = RunCli({"--resume", "-o", dir / "folder", dir / "a.wav"});
  EXPECT_EQ(folder.status, 1);
  EXPECT_TRUE(Contains(folder.err, "is not a regular file")) << folder.err;

  // The worker: the same rules without temporary names (a begun output stays, as always there).
  for (int rule : {1, 2}) {
    SCOPED_TRACE(rule);
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    std::ofstream(dir / "out/a.mp3") << old;
    struct Skips : test::NullObserver {
      std::vector<std::string> skipped;
      void FileSkipped(const std::string& input, const std::string&) override {
        skipped.push_back(input);
      }
    } observer;
    TConvertThread worker(true, observer);
    worker.InputPaths = {dir / "a.wav"};
    worker.Settings.CustomDir = true;
    worker.Settings.OutputDir = dir / "out";
    worker.Settings.More.ExistingOutput = rule;
    worker.Run();
    EXPECT_EQ(ReadFileBytes(dir / "out/a.mp3"), old);
    EXPECT_EQ(observer.skipped.size(), rule == 1 ? 1u : 0u);
    EXPECT_EQ(fs::exists(dir / "out/a (2).mp3"), rule == 2);
    if (rule == 2) ExpectTone(dir / "out/a (2).mp3", 0.5, 440);
  }
}

// SIGKILL at any moment of a run, then --resume: the outputs are exactly an uninterrupted run's,
// and no output ever stands incomplete under its name, before or after.
TEST(Batch, KilledRunResumesToTheSameOutputs) {
  test::TempDir dir;
  fs::create_directories(dir / "src/b");
  for (int i = 0; i < 30; ++i) {
    test::WriteToneWav(dir / ((i % 3 ? "src/" : "src/b/") + std::to_string(i) + ".wav"), 44100, 2,
                       16, 0.5 + 0.1 * (i % 7), 300 + 20 * i);
  }
  const std::vector<std::string> args = {"-j", "2", "-r", "--resume", "-f", "mp3", dir / "src"};
  const auto started = std::chrono::steady_clock::now();
  auto reference = args;
  reference.insert(reference.begin(), {"-o", dir / "ref"});
  ASSERT_EQ(RunCli(reference).status, 0);
  const auto whole = std::chrono::steady_clock::now() - started;
  const auto expected = Tree(dir / "ref");
  ASSERT_EQ(expected.size(), 30u);

  for (double moment : {0.02, 0.2, 0.5, 0.8, 0.97}) {
    SCOPED_TRACE(moment);
    fs::remove_all(dir / "out");
    auto run = args;
    run.insert(run.begin(), {"-o", dir / "out"});
    {
      test::CliChild child(run);
      std::this_thread::sleep_for(
          std::chrono::duration_cast<std::chrono::microseconds>(whole * moment));
      kill(child.pid(), SIGKILL);
      child.Wait();
    }
    // What stands under an output's name is whole; what is not whole has a temporary name.
    if (fs::exists(dir / "out")) {
      for (const auto& [name, bytes] : Tree(dir / "out")) {
        if (IsTemporaryName(fs::path(name).filename().string())) continue;
        ASSERT_TRUE(expected.contains(name)) << name;
        EXPECT_TRUE(bytes == expected.at(name)) << name << " is not whole";
      }
    }
    const auto resumed = RunCli(run);
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    const auto resumedTree = Tree(dir / "out");
    EXPECT_EQ(Names(resumedTree), Names(expected));  // no temporary file left
    EXPECT_TRUE(resumedTree == expected) << "the outputs differ from an uninterrupted run's";
  }
}

// Shards of one list: every file exactly once, whatever N; the records agree with the outputs.
TEST(Batch, ShardsCoverTheListOnceAndReportsAgree) {
  test::TempDir dir;
  std::ofstream list(dir / "list");
  std::set<std::string> all;
  for (int i = 0; i < 20; ++i) {
    const std::string path = dir / ("in " + std::to_string(i) + ".wav");
    test::WriteToneWav(path, 22050, 1, 16, 0.2, 500);
    list << path << "\n";
    all.insert(path);
  }
  list.close();
  for (unsigned n : {1u, 2u, 3u, 7u}) {
    SCOPED_TRACE(n);
    std::multiset<std::string> seen;
    for (unsigned k = 0; k < n; ++k) {
      const std::string out = dir / ("out" + std::to_string(n));
      const std::string report = dir / ("report" + std::to_string(n) + "-" + std::to_string(k));
      const std::string shard = std::to_string(k) + "/" + std::to_string(n);
      const auto r = RunCli({"--files-from", dir / "list", "--shard", shard, "-o", out, "--report",
                             report, "--quiet"});
      EXPECT_EQ(r.status, 0) << r.err;
      for (const QJsonObject& line : ReportLines(report)) {
        seen.insert(Str(line, "source"));
        EXPECT_EQ(Str(line, "status"), "converted");
        EXPECT_EQ(line.value("output_bytes").toDouble(), fs::file_size(Str(line, "output")));
      }
    }
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), all);
    EXPECT_EQ(seen.size(), all.size());  // no file twice
    EXPECT_EQ(Tree(dir / ("out" + std::to_string(n))).size(), all.size());
  }
  EXPECT_EQ(RunCli({"--shard", "3/3", dir / "in 0.wav"}).status, 2);
  EXPECT_EQ(RunCli({"--shard", "1", dir / "in 0.wav"}).status, 2);
}

// Another user's links in a shared folder (sticky, anyone may write) at an output's name and at its
// temporary name lead nowhere: the files they point at stay as they were.
TEST(Batch, PlantedLinksInASharedFolderAreNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "another user needs root to switch to";
  test::TempDir dir;
  test::WriteToneWav(dir / "a.wav", 44100, 1, 16, 0.3, 440);
  fs::create_directory(dir / "shared");
  fs::permissions(dir / "shared", fs::perms::all | fs::perms::sticky_bit);
  fs::permissions(dir.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  std::ofstream(dir / "victim") << "precious";
  std::ofstream(dir / "victim2") << "precious too";
  test::ChildLimits other;
  other.user = 65534;
  for (const auto& [target, name] :
       {std::pair{dir / "victim", dir / "shared/a.mp3"},
        std::pair{dir / "victim2", dir / "shared/.a.mp3.sonnetrix-partial"}}) {
    ASSERT_EQ(test::RunProgram({"/bin/ln", "-s", target, name}, other).status, 0);
  }
  const auto r = RunCli({"-o", dir / "shared", dir / "a.wav"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFileBytes(dir / "victim"), "precious");
  EXPECT_EQ(ReadFileBytes(dir / "victim2"), "precious too");
  EXPECT_FALSE(fs::is_symlink(dir / "shared/a.mp3"));
  ExpectTone(dir / "shared/a.mp3", 0.3, 440);
}

TEST(Batch, ReportRecordsEveryFileAsTheRunGoes) {
  test::TempDir dir;
  test::WriteToneWav(dir / "good.wav", 44100, 2, 16, 1.0, 440);
  test::WriteToneWav(dir / "kept.wav", 44100, 2, 16, 0.3, 440);
  std::ofstream(dir / "broken.wav") << "RIFF";
  std::ofstream(dir / "kept.ogg") << "already there";
  const auto r = RunCli({"-f", "ogg", "--on-exist", "skip", "--report", dir / "run.jsonl",
                         dir / "good.wav", dir / "broken.wav", dir / "kept.wav"});
  EXPECT_EQ(r.status, 1) << r.err;  // the broken file failed
  const auto lines = ReportLines(dir / "run.jsonl");
  ASSERT_EQ(lines.size(), 3u);
  std::map<std::string, QJsonObject> bySource;
  for (const QJsonObject& line : lines) bySource[Str(line, "source")] = line;
  const QJsonObject good = bySource.at(dir / "good.wav");
  EXPECT_EQ(Str(good, "status"), "converted");
  EXPECT_EQ(Str(good, "format"), "ogg");
  EXPECT_EQ(Str(good, "output"), dir / "good.ogg");
  EXPECT_EQ(good.value("output_bytes").toDouble(), fs::file_size(dir / "good.ogg"));
  EXPECT_EQ(good.value("input_bytes").toDouble(), fs::file_size(dir / "good.wav"));
  EXPECT_GT(good.value("seconds").toDouble(), 0);
  const QJsonObject broken = bySource.at(dir / "broken.wav");
  EXPECT_EQ(Str(broken, "status"), "failed");
  EXPECT_TRUE(Contains(Str(broken, "message"), "not a valid Wave file")) << Str(broken, "message");
  EXPECT_EQ(broken.value("output_bytes").toDouble(), 0);
  const QJsonObject kept = bySource.at(dir / "kept.wav");
  EXPECT_EQ(Str(kept, "status"), "skipped");
  EXPECT_EQ(ReadFileBytes(dir / "kept.ogg"), "already there");

  // A record that cannot be a file is refused before anything is converted.
  const auto fifo = RunCli({"--report", "/dev/null", dir / "good.wav"});
  EXPECT_EQ(fifo.status, 2);
  EXPECT_TRUE(Contains(fifo.err, "--report: /dev/null: not a regular file")) << fifo.err;
}

// The record replaces an earlier record only: never a source (under any of its names), nor a file
// that is not a record; and a file whose output would be the record fails alone.
TEST(BatchReport, RecordReplacesOnlyAnEarlierRecord) {
  test::TempDir dir;
  test::WriteToneWav(dir / "a.wav", 44100, 1, 16, 0.5, 440);
  test::WriteToneWav(dir / "b.wav", 44100, 1, 16, 0.5, 660);
  test::WriteToneWav(dir / "c.wav", 44100, 1, 16, 0.5, 880);
  fs::create_hard_link(dir / "a.wav", dir / "hard.jsonl");
  fs::create_symlink(dir / "b.wav", dir / "soft.jsonl");
  std::ofstream(dir / "notes.txt") << "{ not a record\n";
  fs::create_directory(dir / "sub");
  // Every file's name and a digest of its bytes (a failure then shows names, not audio).
  const auto digests = [&] {
    std::map<std::string, std::size_t> files;
    for (const auto& [name, bytes] : Tree(dir.path())) {
      files[name] = std::hash<std::string>()(bytes);
    }
    return files;
  };
  const auto fixture = digests();
  struct Case {
    const char* name;
    std::string report;
    const char* problem;
  };
  const Case refused[] = {
      {"a source", dir / "a.wav", "is the source"},
      {"a source by another spelling", dir / "sub/../b.wav", "is the source"},
      {"a hard link to a source", dir / "hard.jsonl", "is the source"},
      {"a link to a source", dir / "soft.jsonl", "is the source"},
      {"audio that is no source", dir / "c.wav", "is not the record of a run"},
      {"text", dir / "notes.txt", "is not the record of a run"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const auto r = RunCli(
        {"-f", "ogg", "-o", dir / "out", "--report", c.report, dir / "a.wav", dir / "b.wav"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(Contains(r.err, "--report: " + c.report + ": ")) << r.err;
    EXPECT_TRUE(Contains(r.err, c.problem)) << r.err;
    EXPECT_EQ(digests(), fixture);  // nothing changed, nothing converted
  }

  // An earlier record, its last line cut short by a kill, is replaced (not appended to).
  FileRecord earlier;
  earlier.source = dir / "c.wav";
  std::ofstream(dir / "run.jsonl") << RunReport::Line(earlier) << "{\"source\":\"cut";
  const auto again =
      RunCli({"-f", "ogg", "-o", dir / "out", "--report", dir / "run.jsonl", dir / "a.wav"});
  EXPECT_EQ(again.status, 0) << again.err;
  const auto lines = ReportLines(dir / "run.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Str(lines[0], "source"), dir / "a.wav");

  // The record at an output's name, given before that output exists.
  const auto clash = RunCli({"-f", "ogg", "-o", dir / "out", "--report", dir / "out/b.ogg",
                             dir / "a.wav", dir / "b.wav"});
  EXPECT_EQ(clash.status, 1) << clash.err;
  EXPECT_TRUE(Contains(clash.err, "is the --report file")) << clash.err;
  std::map<std::string, std::string> status;
  for (const QJsonObject& line : ReportLines(dir / "out/b.ogg")) {
    status[Str(line, "source")] = Str(line, "status");
  }
  EXPECT_EQ(status, (std::map<std::string, std::string>{{dir / "a.wav", "converted"},
                                                        {dir / "b.wav", "failed"}}));
  ExpectTone(dir / "out/a.ogg", 0.5, 440);
}

}  // namespace
}  // namespace sonnetrix
