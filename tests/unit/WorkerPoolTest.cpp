#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "conversion/WorkerPool.h"
#include "platform/Messages.h"
#include "support/Decode.h"
#include "support/WavFixture.h"

namespace sonnetrix {
namespace {

TEST(WorkersFor, ZeroIsOnePerCoreAndTheRestIsClamped) {
  const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  const struct {
    int setting;
    unsigned workers;
  } cases[] = {{0, cores}, {-3, cores}, {1, 1}, {3, 3}, {16, 16}, {17, 16}, {1000, 16}};
  for (const auto& c : cases) EXPECT_EQ(WorkersFor(c.setting), c.workers) << c.setting;
}

TEST(GroupByOutput, RowsSharingAnOutputGoToOneGroupInOrder) {
  test::TempDir dir;
  ConversionSettings settings;
  settings.OutputFormat = AudioFormat::OGG;
  const std::string a = dir / "a.wav", b = dir / "b.wav", upper = dir / "a.WAV";
  EXPECT_EQ(GroupByOutput({a, b, upper, a, b}, settings),
            (std::vector<std::vector<std::string>>{{a, upper, a}, {b, b}}));
  // Into one folder: names from different folders meet there.
  std::filesystem::create_directories(dir / "x");
  settings.CustomDir = true;
  settings.OutputDir = dir / "out";
  const std::string other = dir / "x/a.wav";
  EXPECT_EQ(GroupByOutput({a, b, other}, settings),
            (std::vector<std::vector<std::string>>{{a, other}, {b}}));
}

// The whole-run figure with several workers: for every order in which two to four workers may
// interleave their notifications, it never goes back and it ends at exactly 100 (the one-worker
// formula's truncation can end at 99, six files being one case).
TEST(RunProgress, NeverGoesBackAndEndsAtOneHundred) {
  std::mt19937 random(7);
  for (unsigned workers : {2u, 3u, 4u}) {
    for (std::size_t files : {1u, 5u, 6u, 12u}) {
      for (int round = 0; round < 20; ++round) {
        RunProgress progress(workers, files);
        std::vector<int> percent(workers, -1);  // -1: idle
        std::size_t next = 0, finished = 0;
        int last = progress.Total();
        EXPECT_EQ(last, 0);
        while (finished < files) {
          const unsigned w = random() % workers;
          if (percent[w] < 0) {
            if (next == files) continue;
            ++next;
            percent[w] = 0;
            progress.FileStarted(w);
          } else if (percent[w] >= 100 || random() % 5 == 0) {  // done, or failed midway
            percent[w] = -1;
            ++finished;
            progress.FileFinished(w);
          } else {
            percent[w] = std::min(percent[w] + int(random() % 40), 130);  // may overshoot
            progress.Progress(w, percent[w]);
          }
          const int total = progress.Total();
          ASSERT_GE(total, last) << workers << " workers, " << files << " files";
          ASSERT_LE(total, 100);
          last = total;
        }
        EXPECT_EQ(last, 100) << workers << " workers, " << files << " files";
      }
    }
  }
}

// Blocks a worker's message until the test lets it go, as the desktop's box does.
class HeldMessages : public MessageService {
 public:
  void ShowMessage(const std::string& text) override { MessageBox(text, ""); }
  void ShowException(const std::string& text) override { MessageBox(text, ""); }
  void MessageBox(const std::string& text, const std::string&) override {
    std::unique_lock lock(mutex_);
    texts_.push_back(text);
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
  bool released_ = false;
};

// Every notification of every worker, with the job that sent it.
class PoolRecorder {
 public:
  struct Event {
    unsigned job;
    std::string what;  // "started", "converted", "failed", "run finished"
    std::string path;
  };
  class Observer : public ConvertObserver {
   public:
    Observer(PoolRecorder& recorder, unsigned job) : recorder_(recorder), job_(job) {}
    void FileStarted(const std::string& path) override { recorder_.Add({job_, "started", path}); }
    void ProgressChanged(int, int) override {}
    void FileFinished(const std::string& path, bool converted) override {
      recorder_.Add({job_, converted ? "converted" : "failed", path});
    }
    void RunFinished() override { recorder_.Add({job_, "run finished", ""}); }

   private:
    PoolRecorder& recorder_;
    unsigned job_;
  };

  WorkerPool::ObserverFactory Factory() {
    return [this](unsigned job, std::size_t group) {
      {
        std::lock_guard lock(mutex_);
        groupsHanded.push_back(group);
      }
      return std::make_unique<Observer>(*this, job);
    };
  }
  std::function<void()> Ended() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++ended;
    };
  }
  void Add(Event event) {
    std::lock_guard lock(mutex_);
    events.push_back(std::move(event));
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mutex_);
    return events;
  }
  std::size_t Count(const std::string& what) {
    const auto all = Events();
    return std::count_if(all.begin(), all.end(), [&](const Event& e) { return e.what == what; });
  }

  std::mutex mutex_;
  std::vector<Event> events;
  std::vector<std::size_t> groupsHanded;
  int ended = 0;
};

bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.OutputFormat = AudioFormat::OGG;
    settings.OGGQuality = 1;
  }
  std::string Tone(const std::string& name, double seconds) {
    const std::string path = dir / name;
    test::WriteToneWav(path, 22050, 1, 16, seconds, 440.0);
    return path;
  }
  test::TempDir dir;
  ConversionSettings settings;
  RecordingMessages recorded;
  PoolRecorder recorder;
};

// A file whose worker waits on its message holds up that worker only: the other converts the rest
// meanwhile. Every group is handed out once, and the end comes once, after every worker.
TEST_F(Pool, AWorkerWaitingOnAMessageHoldsUpNoOther) {
  HeldMessages held;
  ScopedMessageService scoped(held);
  std::vector<std::vector<std::string>> groups = {{dir / "missing.wav"}};
  for (int i = 0; i < 4; ++i) groups.push_back({Tone("t" + std::to_string(i) + ".wav", 0.3)});
  WorkerPool pool(groups, settings);
  pool.Start(2, recorder.Factory(), recorder.Ended());
  ASSERT_EQ(pool.Jobs(), 2u);

  ASSERT_TRUE(WaitUntil([&] { return recorder.Count("converted") == 4; }, std::chrono::seconds(60)))
      << "the other worker stopped while a message was up";
  EXPECT_EQ(held.Texts(), std::vector<std::string>{"Could not open '" + groups[0][0] + "'"});
  EXPECT_EQ(recorder.Count("failed"), 0u);  // still waiting on its message
  held.Release();
  pool.Wait();

  EXPECT_EQ(recorder.Count("failed"), 1u);
  EXPECT_EQ(recorder.Count("run finished"), groups.size());
  EXPECT_EQ(recorder.ended, 1);
  std::sort(recorder.groupsHanded.begin(), recorder.groupsHanded.end());  // each group once
  EXPECT_EQ(recorder.groupsHanded, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  for (int i = 0; i < 4; ++i) {
    const test::DecodedAudio audio = test::DecodeFile(dir / ("t" + std::to_string(i) + ".ogg"));
    ASSERT_TRUE(audio.ok) << audio.error;
    EXPECT_EQ(audio.codec, "vorbis");
    EXPECT_NEAR(audio.decodedSeconds(), 0.3, 0.05);
    EXPECT_NEAR(test::DominantFrequency(audio.planes[0], audio.sampleRate), 440, 5);
  }
}

// Terminate stops every worker after its chunk, no group starts after it, and the end still comes
// once; so does a stop request from outside (a signal's flag), even before the first group.
TEST_F(Pool, TerminateReachesEveryWorkerAndStartsNoGroup) {
  ScopedMessageService scoped(recorded);
  std::vector<std::vector<std::string>> groups;
  for (int i = 0; i < 6; ++i) groups.push_back({Tone("long" + std::to_string(i) + ".wav", 120)});
  WorkerPool pool(groups, settings);
  pool.Start(3, recorder.Factory(), recorder.Ended());
  ASSERT_TRUE(WaitUntil([&] { return recorder.Count("started") == 3; }, std::chrono::seconds(30)));
  pool.Terminate();
  pool.Wait();
  EXPECT_EQ(recorder.Count("started"), 3u);
  EXPECT_EQ(recorder.Count("failed"), 3u);  // cut short
  EXPECT_EQ(recorder.ended, 1);
  for (int i = 3; i < 6; ++i)
    EXPECT_FALSE(std::filesystem::exists(dir / ("long" + std::to_string(i) + ".ogg")));
  EXPECT_TRUE(recorded.Entries().empty());

  PoolRecorder early;
  WorkerPool stopped(groups, settings);
  stopped.StopRequested = [] { return true; };
  stopped.Start(2, early.Factory(), early.Ended());
  stopped.Wait();
  EXPECT_EQ(early.Count("started"), 0u);
  EXPECT_EQ(early.ended, 1);
}

}  // namespace
}  // namespace sonnetrix
