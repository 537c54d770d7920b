// Outputs placed by runs that meet in one folder: two runs at once, runs killed mid-file, files
// that appear under an output's name meanwhile, numbered outputs and the record that names them.
// The converter runs as a child process; outputs are decoded, records read back as JSON by Qt.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "cli/Sources.h"
#include "ReportLines.h"
#include "support/ChildProcess.h"
#include "support/Decode.h"
#include "support/Temporaries.h"
#include "support/WavFixture.h"

namespace sonnetrix {
namespace {

namespace fs = std::filesystem;
using test::Contains;
using test::ReadFileBytes;
using test::ReportLines;
using test::RunCli;
using test::Str;

// Long enough that a test sees a run's temporary file before the run has finished, even on a fast
// machine.
constexpr double kLongSeconds = 120;

void ExpectTone(const std::string& path, double seconds, double frequency) {
  SCOPED_TRACE(path);
  const test::DecodedAudio audio = test::DecodeFile(path);
  ASSERT_TRUE(audio.ok) << audio.error;
  EXPECT_EQ(audio.codec, "vorbis");
  EXPECT_EQ(audio.sampleRate, 44100);
  EXPECT_EQ(audio.channels, 2);
  EXPECT_NEAR(audio.decodedSeconds(), seconds, 0.1);
  EXPECT_NEAR(test::DominantFrequency(audio.planes[0], audio.sampleRate), frequency, 3);
}

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Polls (2 ms steps, up to 20 s) until `done`.
template <class Condition>
bool WaitFor(Condition done) {
  for (int i = 0; i < 10000 && !done(); ++i) usleep(2000);
  return done();
}

// Waits until `count` temporary files stand in `out`, the last of them `run`'s, then stops `run`
// there: it has looked at the output's name and is writing, and goes on only when continued.
bool StopOnceWriting(const test::CliChild& run, const fs::path& out, std::size_t count) {
  if (!WaitFor([&] { return test::TemporaryFilesIn(out).size() == count; })) return false;
  return kill(run.pid(), SIGSTOP) == 0;
}

// Two runs converting one source into one folder at once, both held once they write: the first
// then finishes and places its output, and the second, going on, finds the name taken. Each output
// under a final name is whole; what the loser does depends on the rule, and it says so.
TEST(ConcurrentRuns, TwoRunsOnOneFolderEachPlaceOnlyWhatTheyFinished) {
  test::TempDir dir;
  test::WriteToneWav(dir / "x.wav", 44100, 2, 16, kLongSeconds, 440);
  struct Case {
    const char* rule;
    std::set<std::string> names;  // in the output folder afterwards
    int loserStatus;
    const char* loserSays;   // on stderr
    const char* loserWrote;  // the record's output, in the output folder; empty: none
  };
  const Case cases[] = {
      {"overwrite", {"x.ogg"}, 0, "appeared meanwhile and is replaced", "x.ogg"},
      {"skip", {"x.ogg"}, 1, "appeared meanwhile and is kept", ""},
      {"number", {"x.ogg", "x (2).ogg"}, 0, "1 of 1 files converted.", "x (2).ogg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const fs::path out = dir / c.rule;
    fs::create_directory(out);
    const auto args = [&](const std::string& report) {
      return std::vector<std::string>{"-f", "ogg",      "--on-exist", c.rule,       "-o",
                                      out,  "--report", report,       dir / "x.wav"};
    };
    const std::string loserReport = out.string() + "-loser.jsonl";
    const std::string winnerReport = out.string() + "-winner.jsonl";
    test::CliChild first(args(winnerReport));
    ASSERT_TRUE(StopOnceWriting(first, out, 1));
    test::CliChild loser(args(loserReport));
    // Each writes a file of its own.
    ASSERT_TRUE(StopOnceWriting(loser, out, 2));
    kill(first.pid(), SIGCONT);
    const test::CliResult winner = first.Wait();
    EXPECT_EQ(winner.status, 0) << winner.err;
    kill(loser.pid(), SIGCONT);
    const test::CliResult r = loser.Wait();

    EXPECT_EQ(Names(out), c.names);
    for (const std::string& name : c.names) ExpectTone(out / name, kLongSeconds, 440);
    EXPECT_EQ(r.status, c.loserStatus) << r.err;
    EXPECT_TRUE(Contains(r.err, c.loserSays)) << r.err;
    const auto winnerLines = ReportLines(winnerReport), loserLines = ReportLines(loserReport);
    ASSERT_EQ(winnerLines.size(), 1u);
    ASSERT_EQ(loserLines.size(), 1u);
    EXPECT_EQ(Str(winnerLines[0], "output"), out / "x.ogg");
    // Neither run reports a file it did not place.
    const QJsonObject& line = loserLines[0];
    EXPECT_EQ(Str(line, "status"), *c.loserWrote ? "converted" : "failed");
    if (*c.loserWrote) {
      EXPECT_EQ(Str(line, "output"), out / c.loserWrote);
      EXPECT_EQ(line.value("output_bytes").toDouble(), fs::file_size(out / c.loserWrote));
    }
  }
}

// Two shard tasks given one file under two paths through a folder link write one output: one task
// places it whole, the other keeps it and says so; a later --resume skips it.
TEST(ConcurrentRuns, ShardsGivenOneFileThroughAFolderLink) {
  test::TempDir dir;
  fs::create_directory(dir / "music");
  fs::create_directory_symlink(dir / "music", dir / "link");
  // A name whose two paths fall to different shards.
  std::string name;
  for (int i = 0; i < 64 && name.empty(); ++i) {
    const std::string candidate = "take" + std::to_string(i) + ".wav";
    if (InShard(dir / ("music/" + candidate), 0, 2) != InShard(dir / ("link/" + candidate), 0, 2)) {
      name = candidate;
    }
  }
  if (name.empty()) GTEST_SKIP() << "both paths always fall to one shard";
  test::WriteToneWav(dir / ("music/" + name), 44100, 2, 16, kLongSeconds, 660);
  std::ofstream(dir / "list") << dir / ("music/" + name) << "\n" << dir / ("link/" + name) << "\n";
  const fs::path out = dir / "out";
  const auto shard = [&](const char* k) {
    return std::vector<std::string>{"-f", "ogg",      "--files-from", dir / "list", "--shard",
                                    k,    "--resume", "-o",           out};
  };
  // Both tasks are held once they write; the first to start then finishes first.
  test::CliChild first(shard("0/2"));
  ASSERT_TRUE(StopOnceWriting(first, out, 1));
  test::CliChild second(shard("1/2"));
  ASSERT_TRUE(StopOnceWriting(second, out, 2));
  kill(first.pid(), SIGCONT);
  const test::CliResult b = first.Wait();
  kill(second.pid(), SIGCONT);
  const test::CliResult a = second.Wait();

  const std::string output = out / (name.substr(0, name.size() - 4) + ".ogg");
  EXPECT_EQ(Names(out), std::set<std::string>{fs::path(output).filename().string()});
  ExpectTone(output, kLongSeconds, 660);
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.status, 1) << a.err;
  EXPECT_TRUE(Contains(a.err, "'" + output + "' appeared meanwhile and is kept")) << a.err;
  for (const char* k : {"0/2", "1/2"}) {
    const auto again = RunCli(shard(k));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(Contains(again.err, "0 of 1 files converted, 1 skipped")) << again.err;
  }
}

// A run killed mid-file leaves no output name claimed, not even a numbered one; its temporary file
// is removed by the next run that writes in the folder, which never touches a live run's.
TEST(ConcurrentRuns, KilledRunsLeaveNoNameAndTheirLeftoversGo) {
  test::TempDir dir;
  test::WriteToneWav(dir / "x.wav", 44100, 2, 16, kLongSeconds, 440);
  test::WriteToneWav(dir / "y.wav", 44100, 2, 16, kLongSeconds, 880);
  const fs::path out = dir / "out";
  fs::create_directory(out);
  std::ofstream(out / "x.ogg") << "old";
  const std::vector<std::string> numbering = {"-f", "ogg", "--on-exist", "number",
                                              "-o", out,   dir / "x.wav"};
  // Another run writes in the folder all along (held while the others run).
  test::CliChild live({"-f", "ogg", "-o", out, dir / "y.wav"});
  ASSERT_TRUE(StopOnceWriting(live, out, 1));
  const std::string writing = test::TemporaryFilesIn(out).at(0);
  std::string stale;
  {
    test::CliChild killed(numbering);
    ASSERT_TRUE(WaitFor([&] { return test::TemporaryFilesIn(out).size() == 2; }));
    kill(killed.pid(), SIGKILL);
    killed.Wait();
    for (const std::string& path : test::TemporaryFilesIn(out)) {
      if (path != writing) stale = path;
    }
  }
  ASSERT_FALSE(stale.empty());
  EXPECT_FALSE(fs::exists(out / "x (2).ogg"));

  const auto again = RunCli(numbering);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(writing));
  kill(live.pid(), SIGCONT);
  const auto other = live.Wait();
  EXPECT_EQ(other.status, 0) << other.err;

  EXPECT_EQ(Names(out), (std::set<std::string>{"x.ogg", "x (2).ogg", "y.ogg"}));
  EXPECT_EQ(ReadFileBytes(out / "x.ogg"), "old");
  ExpectTone(out / "x (2).ogg", kLongSeconds, 440);
  ExpectTone(out / "y.ogg", kLongSeconds, 880);
}

// Skipping (as --resume does) never replaces an output that another process creates between the
// check and the rename; the run says so and leaves nothing of its own.
TEST(ConcurrentRuns, SkipNeverReplacesAnOutputThatAppearsMeanwhile) {
  test::TempDir dir;
  test::WriteToneWav(dir / "x.wav", 44100, 2, 16, kLongSeconds, 440);
  for (const auto& option :
       {std::vector<std::string>{"--resume"}, std::vector<std::string>{"--on-exist", "skip"}}) {
    SCOPED_TRACE(option[0]);
    const fs::path out = dir / option[0].substr(2);
    fs::create_directory(out);
    std::vector<std::string> args = {"-f", "ogg", "-o", out, dir / "x.wav"};
    args.insert(args.begin(), option.begin(), option.end());
    test::CliChild run(args);
    ASSERT_TRUE(StopOnceWriting(run, out, 1));
    std::ofstream(out / "x.ogg") << "another's";
    kill(run.pid(), SIGCONT);
    const auto r = run.Wait();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(
        Contains(r.err, "'" + (out / "x.ogg").string() + "' appeared meanwhile and is kept"))
        << r.err;
    EXPECT_EQ(ReadFileBytes(out / "x.ogg"), "another's");
    EXPECT_EQ(Names(out), std::set<std::string>{"x.ogg"});
  }
}

// --resume alone after a complete run converts nothing, says so, and leaves every output as it was:
// the same file, bytes and modification time.
TEST(ConcurrentRuns, ResumeAfterACompleteRunTouchesNothing) {
  test::TempDir dir;
  fs::create_directories(dir / "src/sub");
  test::WriteToneWav(dir / "src/a.wav", 44100, 2, 16, 0.5, 440);
  test::WriteToneWav(dir / "src/sub/b.wav", 44100, 2, 16, 0.5, 880);
  const std::vector<std::string> args = {"-f", "ogg", "-r", dir / "src", "-o", dir / "out"};
  ASSERT_EQ(RunCli(args).status, 0);
  struct Seen {
    ino_t inode;
    timespec modified;
    std::string bytes;
  };
  const auto look = [&](const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    return Seen{st.st_ino, st.st_mtim, ReadFileBytes(dir / name)};
  };
  std::map<std::string, Seen> before;
  for (const char* name : {"out/a.ogg", "out/sub/b.ogg"}) before.emplace(name, look(name));

  auto resume = args;
  resume.push_back("--resume");
  const auto r = RunCli(resume);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "0 of 2 files converted, 2 skipped (their outputs exist).")) << r.err;
  for (const auto& [name, seen] : before) {
    SCOPED_TRACE(name);
    const Seen now = look(name);
    EXPECT_EQ(now.inode, seen.inode);
    EXPECT_EQ(now.modified.tv_sec, seen.modified.tv_sec);
    EXPECT_EQ(now.modified.tv_nsec, seen.modified.tv_nsec);
    EXPECT_TRUE(now.bytes == seen.bytes);
  }
  EXPECT_EQ(Names(dir / "out"), (std::set<std::string>{"a.ogg", "sub"}));
}

// Numbered outputs: two sources of one run with one output name are numbered like an output that
// existed, and the record names the file each was written to, with its size.
TEST(ConcurrentRuns, NumberedOutputsWithinARunAndInTheRecord) {
  test::TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  test::WriteToneWav(dir / "a/s.wav", 44100, 2, 16, 0.5, 440);
  test::WriteToneWav(dir / "b/s.wav", 44100, 2, 16, 0.7, 880);
  struct Case {
    bool existing;                               // out/s.ogg stands before the run
    std::map<std::string, std::string> outputs;  // source -> output
  };
  const Case cases[] = {
      {false, {{dir / "a/s.wav", "s.ogg"}, {dir / "b/s.wav", "s (2).ogg"}}},
      {true, {{dir / "a/s.wav", "s (2).ogg"}, {dir / "b/s.wav", "s (3).ogg"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing);
    const fs::path out = dir / (c.existing ? "out-existing" : "out");
    fs::create_directory(out);
    if (c.existing) std::ofstream(out / "s.ogg") << "old";
    const std::string report = out.string() + ".jsonl";
    const auto r = RunCli({"-f", "ogg", "--on-exist", "number", "-o", out, "--report", report,
                           dir / "a/s.wav", dir / "b/s.wav"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "2 of 2 files converted.")) << r.err;
    const auto lines = ReportLines(report);
    ASSERT_EQ(lines.size(), 2u);
    for (const QJsonObject& line : lines) {
      const std::string source = Str(line, "source");
      SCOPED_TRACE(source);
      const std::string output = out / c.outputs.at(source);
      EXPECT_EQ(Str(line, "status"), "converted");
      EXPECT_EQ(Str(line, "output"), output);
      EXPECT_EQ(line.value("output_bytes").toDouble(), fs::file_size(output));
      ExpectTone(output, source == dir / "a/s.wav" ? 0.5 : 0.7,
                 source == dir / "a/s.wav" ? 440 : 880);
    }
    if (c.existing) {
      EXPECT_EQ(ReadFileBytes(out / "s.ogg"), "old");
    }
  }
}

// An output name of any legal length converts: its temporary name is short, tags included.
TEST(ConcurrentRuns, LongestOutputNamesConvert) {
  test::TempDir dir;
  const std::string stem(251, 'n');
  test::WriteToneWav(dir / (stem + ".wav"), 44100, 2, 16, 0.5, 440);
  fs::create_directory(dir / "out");
  const auto r =
      RunCli({"-f", "ogg", "--tag", "TITLE=Long", "-o", dir / "out", dir / (stem + ".wav")});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string output = dir / ("out/" + stem + ".ogg");
  ExpectTone(output, 0.5, 440);
  EXPECT_EQ(test::DecodeFile(output).tags["TITLE"], "Long");
  EXPECT_EQ(Names(dir / "out"), std::set<std::string>{stem + ".ogg"});
}

}  // namespace
}  // namespace sonnetrix
