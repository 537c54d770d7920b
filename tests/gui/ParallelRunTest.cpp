// Runs from the main window with several files converted at once: the same bytes whatever the
// number of workers, Cancel reaching every worker and leaving whole outputs or none when outputs
// that exist are kept, a worker's message holding up only that worker, the total bar, and message
// boxes that never stack and name their file.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "GuiTestSupport.h"
#include "gui/MainForm.h"
#include "gui/QtMessages.h"
#include "gui/dialogs/Complete.h"
#include "gui/dialogs/Options.h"
#include "gui/dialogs/Process.h"
#include "support/Decode.h"
#include "support/WavFixture.h"

using namespace sonnetrix;

namespace {

using test::Q;

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Blocks each worker's message until the test lets it go, as a message box does, and keeps every
// text in the order raised.
class HeldMessages : public MessageService {
 public:
  void ShowMessage(const std::string& text) override { MessageBox(text, "(plain)"); }
  void ShowException(const std::string& text) override { MessageBox(text, "(exception)"); }
  void MessageBox(const std::string& text, const std::string& caption) override {
    std::unique_lock lock(mutex_);
    const std::size_t mine = raised_.size();
    raised_.push_back(caption + ": " + text);
    released_.wait(lock, [&] { return dismissed_ > mine; });
  }
  std::vector<std::string> Raised() {
    std::lock_guard lock(mutex_);
    return raised_;
  }
  // The messages raised and not yet dismissed.
  std::size_t Pending() {
    std::lock_guard lock(mutex_);
    return raised_.size() - dismissed_;
  }
  void DismissOldest() {
    std::lock_guard lock(mutex_);
    if (dismissed_ < raised_.size()) ++dismissed_;
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::vector<std::string> raised_;
  std::size_t dismissed_ = 0;
};

// Makes a folder unchangeable, even for root, until destroyed.
struct ImmutableFolder {
  explicit ImmutableFolder(const std::string& path) : path(path) {
    ok = std::system(("chattr +i '" + path + "' 2>/dev/null").c_str()) == 0;
  }
  ~ImmutableFolder() {
    if (ok) std::system(("chattr -i '" + path + "'").c_str());
  }
  std::string path;
  bool ok = false;
};

std::vector<QMessageBox*> VisibleBoxes() {
  std::vector<QMessageBox*> boxes;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
      boxes.push_back(box);
  }
  return boxes;
}

}  // namespace

class ParallelRunTest : public QObject, test::WindowsFixture {
  Q_OBJECT

  QStringList shown;  // paths the progress dialog showed, in order

  ConversionSettings& Settings() { return forms->OptionsForm->Settings; }

  void Convert(const std::vector<std::string>& files) {
    form->SpeedButtonClear->click();
    for (const std::string& file : files) QVERIFY(form->AddWaveFile(Q(file)));
    form->SpeedButtonConvert->click();
  }

 private slots:
  void init() {
    shown.clear();
    QVERIFY(StartWindows());
    connect(forms->ProcessForm, &TProcessForm::FileShown, this,
            [this](const QString& path) { shown << path; });
  }
  void cleanup() {
    QTRY_VERIFY_WITH_TIMEOUT(!form->RunActive(), 60000);
    StopWindows();
  }

  // Twelve files of every shape, in each format, converted by one, two and four workers: the same
  // bytes each time, every file's sound right, and one
  // completion dialog per run.
  void outputsAreTheSameWhateverTheWorkers() {
    struct Source {
      std::uint32_t rate;
      unsigned channels, bits;
      double seconds, tone;
    };
    const Source shapes[] = {
        {44100, 2, 16, 1.2, 440},  {22050, 1, 16, 0.6, 1000}, {11025, 1, 8, 0.5, 700},
        {48000, 2, 16, 0.8, 1500}, {44100, 1, 16, 0.3, 300},  {32000, 2, 8, 0.7, 900},
        {22050, 2, 16, 1.0, 1200}, {44100, 2, 16, 0.4, 600},  {16000, 1, 16, 0.9, 500},
        {8000, 1, 8, 0.6, 400},    {44100, 6, 16, 0.5, 800},  {24000, 2, 16, 0.7, 2000}};
    std::vector<std::string> files;
    for (std::size_t i = 0; i < std::size(shapes); ++i) {
      const Source& s = shapes[i];
      files.push_back(*dir / ("f" + std::to_string(i) + ".wav"));
      test::WriteToneWav(files.back(), s.rate, s.channels, s.bits, s.seconds, s.tone);
    }
    const struct {
      AudioFormat format;
      const char* extension;
      const char* codec;
    } formats[] = {{AudioFormat::MP3, ".mp3", "mp3"},
                   {AudioFormat::WMA, ".wma", "wmav2"},
                   {AudioFormat::OGG, ".ogg", "vorbis"}};
    for (const auto& f : formats) {
      std::vector<std::string> first;  // the one-worker run's bytes
      for (int workers : {1, 2, 4}) {
        const std::string out = *dir / (std::string(f.codec) + "-" + std::to_string(workers));
        QVERIFY(QDir().mkpath(Q(out)));
        Settings().OutputFormat = f.format;
        Settings().CustomDir = true;
        Settings().OutputDir = out;
        Settings().More.FilesAtOnce = workers;
        test::DialogWatcher complete(forms->CompleteForm, true);
        shown.clear();
        Convert(files);
        QCOMPARE(complete.shows, 1);
        QCOMPARE(shown.size(), qsizetype(files.size()));
        QVERIFY(messages.Entries().empty());
        for (std::size_t i = 0; i < files.size(); ++i) {
          const std::string path = out + "/f" + std::to_string(i) + f.extension;
          std::string bytes = Bytes(path);
          QVERIFY2(!bytes.empty(), path.c_str());
          if (workers == 1) {
            first.push_back(bytes);
            const test::DecodedAudio audio = test::DecodeFile(path);
            QVERIFY2(audio.ok, audio.error.c_str());
            QCOMPARE(QString::fromStdString(audio.codec), QString(f.codec));
            const Source& s = shapes[i];
            if (f.format != AudioFormat::WMA) {  // WMA is written at 44.1 kHz stereo
              QCOMPARE(audio.sampleRate, int(s.rate));
              QCOMPARE(audio.channels, s.channels == 2 ? 2 : 1);
            }
            // Short MP3 sources get two chunks of silence after their sound.
            const double extra = f.format == AudioFormat::MP3 ? 0.5 : 0.1;
            QVERIFY2(audio.decodedSeconds() > s.seconds - 0.05 &&
                         audio.decodedSeconds() < s.seconds + extra,
                     path.c_str());
            QVERIFY2(
                std::abs(test::DominantFrequency(audio.planes[0], audio.sampleRate) - s.tone) < 8,
                path.c_str());
          } else {
            QVERIFY2(bytes == first[i], path.c_str());
          }
        }
      }
    }
  }

  // Cancel with three workers mid-run: every worker stops after its chunk, no further file
  // starts, the dialog closes without a completion dialog, and the window goes on working.
  void cancelReachesEveryWorkerAndANewRunWorks() {
    Settings().OutputFormat = AudioFormat::OGG;
    Settings().More.FilesAtOnce = 3;
    std::vector<std::string> files;
    for (int i = 0; i < 6; ++i) {
      files.push_back(*dir / ("long" + std::to_string(i) + ".wav"));
      test::WriteToneWav(files.back(), 44100, 2, 16, 120.0, 440.0);
    }
    test::DialogWatcher complete(forms->CompleteForm, true);
    auto cancel = connect(forms->ProcessForm, &TProcessForm::FileShown, forms->ProcessForm, [this] {
      if (shown.size() == 3) forms->ProcessForm->ButtonCancel->click();
    });
    Convert(files);
    disconnect(cancel);
    QVERIFY(!forms->ProcessForm->isVisible());
    QCOMPARE(complete.shows, 0);
    QTRY_VERIFY_WITH_TIMEOUT(!form->RunActive(), 60000);
    QVERIFY(!forms->ProcessForm->InProgress);
    shown.sort();  // three workers start their files in any order
    QCOMPARE(shown, (QStringList{Q(files[0]), Q(files[1]), Q(files[2])}));
    for (int i = 0; i < 6; ++i) {
      const std::string out = *dir / ("long" + std::to_string(i) + ".ogg");
      if (i >= 3) {
        QVERIFY2(!QFile::exists(Q(out)), out.c_str());
        continue;
      }
      // Closed after its chunk: a playable, shorter file.
      const test::DecodedAudio partial = test::DecodeFile(out);
      QVERIFY2(partial.ok, partial.error.c_str());
      QVERIFY(partial.decodedSeconds() < 115.0);
    }
    QCOMPARE(complete.shows, 0);

    const std::string later = *dir / "later.wav";
    test::WriteToneWav(later, 22050, 1, 16, 1.0, 1000.0);
    shown.clear();
    Convert({later});
    QCOMPARE(complete.shows, 1);
    QCOMPARE(shown, QStringList{Q(later)});
    const test::DecodedAudio audio = test::DecodeFile(*dir / "later.ogg");
    QVERIFY2(audio.ok, audio.error.c_str());
    QVERIFY(std::abs(audio.decodedSeconds() - 1.0) < 0.05);
    QVERIFY(std::abs(test::DominantFrequency(audio.planes[0], 22050) - 1000) < 5);
    QVERIFY(messages.Entries().empty());
  }

  // With skip or keep both, an output that exists counts as finished, so an output appears under
  // its name only once whole: Cancel mid-file leaves nothing there (nor a temporary file), and the
  // next run converts those files whole instead of passing over what the cancelled one cut short.
  void cancelLeavesNoPartOfAnOutputWhenOutputsThatExistAreKept_data() {
    QTest::addColumn<int>("rule");
    QTest::addColumn<int>("workers");
    QTest::newRow("skip, three at once") << 1 << 3;
    QTest::newRow("keep both, three at once") << 2 << 3;
    QTest::newRow("skip, one at a time") << 1 << 1;
  }
  void cancelLeavesNoPartOfAnOutputWhenOutputsThatExistAreKept() {
    QFETCH(int, rule);
    QFETCH(int, workers);
    const std::string out = *dir / "out";
    QVERIFY(QDir().mkpath(Q(out)));
    Settings().OutputFormat = AudioFormat::OGG;
    Settings().CustomDir = true;
    Settings().OutputDir = out;
    Settings().More.FilesAtOnce = workers;
    Settings().More.ExistingOutput = rule;
    const bool numbering = rule == 2;
    if (numbering) {
      QFile older(Q(out + "/c0.ogg"));
      QVERIFY(older.open(QIODevice::WriteOnly));
      older.write("older");
    }
    std::vector<std::string> files;
    for (int i = 0; i < 4; ++i) {
      files.push_back(*dir / ("c" + std::to_string(i) + ".wav"));
      test::WriteToneWav(files.back(), 44100, 2, 16, 20.0, 300.0 + 200 * i);
    }
    test::DialogWatcher complete(forms->CompleteForm, true);
    // Every file in hand has begun its output when Cancel comes.
    auto cancel = connect(forms->ProcessForm, &TProcessForm::FileShown, forms->ProcessForm, [&] {
      if (shown.size() == workers) forms->ProcessForm->ButtonCancel->click();
    });
    Convert(files);
    disconnect(cancel);
    QCOMPARE(complete.shows, 0);
    QTRY_VERIFY_WITH_TIMEOUT(!form->RunActive(), 60000);
    const QStringList left =
        QDir(Q(out)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    QCOMPARE(left, numbering ? QStringList{"c0.ogg"} : QStringList{});

    shown.clear();
    Convert(files);
    QCOMPARE(complete.shows, 1);
    QVERIFY(messages.Entries().empty());
    for (int i = 0; i < 4; ++i) {
      const std::string name = "c" + std::to_string(i) + (numbering && i == 0 ? " (2)" : "");
      const test::DecodedAudio audio = test::DecodeFile(out + "/" + name + ".ogg");
      QVERIFY2(audio.ok, (name + ": " + audio.error).c_str());
      QVERIFY2(std::abs(audio.decodedSeconds() - 20.0) < 0.05, name.c_str());
      QVERIFY(std::abs(test::DominantFrequency(audio.planes[0], 44100) - (300 + 200 * i)) < 5);
    }
    if (numbering) QCOMPARE(Bytes(out + "/c0.ogg"), std::string("older"));
  }

  // While files convert at once the progress dialog shows one of them, so each worker's box names
  // its own file on its first line; one at a time, the boxes stay as they were. Every box stands
  // over the progress dialog.
  void boxesNameTheirFileWhenFilesConvertAtOnce_data() {
    QTest::addColumn<int>("workers");
    QTest::newRow("two at once") << 2;
    QTest::newRow("one at a time") << 1;
  }
  void boxesNameTheirFileWhenFilesConvertAtOnce() {
    QFETCH(int, workers);
    QtMessages boxes;
    ScopedMessageService scoped(boxes);
    Settings().OutputFormat = AudioFormat::OGG;
    Settings().More.FilesAtOnce = workers;
    const std::vector<std::string> files = {*dir / "bad one.wav", *dir / "good.wav",
                                            *dir / "bad two.wav"};
    for (const std::string& file : files) test::WriteToneWav(file, 22050, 1, 16, 2.0, 440.0);
    for (const std::string& file : files) QVERIFY(form->AddWaveFile(Q(file)));
    for (const std::string& file : {files[0], files[2]}) {
      std::ofstream overwrite(file, std::ios::binary | std::ios::trunc);
      overwrite << "RIFF\x10\0\0\0WAVEjunkjunkjunkjunk";
    }
    QStringList seen;
    QTimer user;
    connect(&user, &QTimer::timeout, this, [&] {
      for (QMessageBox* box : VisibleBoxes()) {
        seen << box->windowTitle() + " | " + box->text() +
                    (box->parentWidget() == forms->ProcessForm ? " | over the progress" : "");
        box->button(QMessageBox::Ok)->click();
      }
    });
    user.start(5);
    test::DialogWatcher complete(forms->CompleteForm, true);
    form->SpeedButtonConvert->click();
    user.stop();
    QCOMPARE(complete.shows, 1);
    seen.sort();
    const auto box = [&](const std::string& file) {
      return "Error | " + (workers > 1 ? Q(file) + "\n" : QString()) +
             "This is not a valid Wave file | over the progress";
    };
    QCOMPARE(seen, (QStringList{box(files[0]), box(files[2])}));
    const test::DecodedAudio audio = test::DecodeFile(*dir / "good.ogg");
    QVERIFY2(audio.ok, audio.error.c_str());
    QVERIFY(std::abs(audio.decodedSeconds() - 2.0) < 0.05);
  }

  // A broken source and a source whose folder takes no new file, with two workers: each message
  // comes once, the worker that raised it waits for it while the other converts its files, and
  // the run completes with every other file converted.
  void aWorkersMessageHoldsUpOnlyThatWorker() {
    HeldMessages held;
    ScopedMessageService scoped(held);
    Settings().OutputFormat = AudioFormat::OGG;
    Settings().More.FilesAtOnce = 2;
    const std::string broken = *dir / "broken.wav";
    QVERIFY(QDir().mkpath(Q(*dir / "locked")));
    const std::string locked = *dir / "locked/in.wav";
    std::vector<std::string> files = {broken};
    for (int i = 0; i < 3; ++i) files.push_back(*dir / ("g" + std::to_string(i) + ".wav"));
    files.push_back(locked);
    files.push_back(*dir / "g3.wav");
    for (const std::string& file : files) test::WriteToneWav(file, 44100, 2, 16, 1.5, 440.0);
    for (const std::string& file : files) QVERIFY(form->AddWaveFile(Q(file)));
    {
      std::ofstream overwrite(broken, std::ios::binary | std::ios::trunc);
      overwrite << "RIFF\x10\0\0\0WAVEjunkjunkjunkjunk";
    }
    ImmutableFolder immutable(*dir / "locked");
    if (!immutable.ok) QSKIP("chattr +i is not available here");

    // The user dismisses the oldest message only once a second one waits, or once every file has
    // started: the broken file's worker waits on its message while the other converts g0 to g2
    // and comes to the locked folder's file.
    int convertedWhileFirstUp = -1;
    QTimer user;
    connect(&user, &QTimer::timeout, this, [&] {
      if (held.Pending() == 0) return;
      if (held.Pending() < 2 && shown.size() < qsizetype(files.size())) return;
      if (convertedWhileFirstUp < 0) {
        convertedWhileFirstUp = 0;
        for (int i = 0; i < 3; ++i)
          convertedWhileFirstUp += QFile::exists(Q(*dir / ("g" + std::to_string(i) + ".ogg")));
      }
      held.DismissOldest();
    });
    user.start(5);
    test::DialogWatcher complete(forms->CompleteForm, true);
    form->SpeedButtonConvert->click();
    user.stop();

    QCOMPARE(complete.shows, 1);
    const std::vector<std::string> raised = held.Raised();
    QCOMPARE(raised.size(), std::size_t{2});
    QCOMPARE(QString::fromStdString(raised[0]), QString("Error: This is not a valid Wave file"));
    QVERIFY2(raised[1].rfind("vorbis: ", 0) == 0, raised[1].c_str());
    QCOMPARE(convertedWhileFirstUp, 3);
    QCOMPARE(shown.size(), qsizetype(files.size()));
    QVERIFY(!QFile::exists(Q(*dir / "broken.ogg")));
    QVERIFY(!QFile::exists(Q(*dir / "locked/in.ogg")));
    for (int i = 0; i < 4; ++i) {
      const test::DecodedAudio audio = test::DecodeFile(*dir / ("g" + std::to_string(i) + ".ogg"));
      QVERIFY2(audio.ok, audio.error.c_str());
      QVERIFY(std::abs(audio.decodedSeconds() - 1.5) < 0.05);
      QVERIFY(std::abs(test::DominantFrequency(audio.planes[0], 44100) - 440) < 5);
    }
  }

  // With two workers the total bar never goes back, from the run's first file (a previous run's
  // figure is cleared) to its end at exactly 100; the label names the file most recently started.
  void totalBarNeverGoesBackAndEndsAtOneHundred() {
    // The bar's own logic is measured: vorbis.so encodes a file opened alone in segments, reading
    // its audio up to a segment ahead of the encoding, so that a short file's audio is handed over
    // faster than the workers post progress; plain streams take it as they encode it.
    const bool wasSet = qEnvironmentVariableIsSet("SONNETRIX_VORBIS_SEGMENTS");
    const QByteArray was = qgetenv("SONNETRIX_VORBIS_SEGMENTS");
    qputenv("SONNETRIX_VORBIS_SEGMENTS", "0");
    const auto restore = qScopeGuard([&] {
      if (wasSet) {
        qputenv("SONNETRIX_VORBIS_SEGMENTS", was);
      } else {
        qunsetenv("SONNETRIX_VORBIS_SEGMENTS");
      }
    });
    Settings().OutputFormat = AudioFormat::OGG;
    Settings().More.FilesAtOnce = 2;
    std::vector<std::string> files;
    // Six files (the one-worker figure would end at 99), long enough to be converted over several
    // of the 40 ms between two progress posts of a worker.
    for (int i = 0; i < 6; ++i) {
      files.push_back(*dir / ("p" + std::to_string(i) + ".wav"));
      test::WriteToneWav(files.back(), 44100, 2, 16, 10.0 + 2 * i, 440.0);
    }
    forms->ProcessForm->ProgressBar2->setValue(100);  // what a previous run left
    std::vector<int> totals;
    QString labelAtEnd;
    connect(forms->ProcessForm->ProgressBar2, &QProgressBar::valueChanged, this,
            [&](int value) { totals.push_back(value); });
    connect(forms->ProcessForm, &TProcessForm::FileShown, this,
            [&](const QString& path) { QCOMPARE(forms->ProcessForm->Label1->toolTip(), path); });
    test::DialogWatcher complete(forms->CompleteForm, true);
    complete.onShow = [&] { labelAtEnd = forms->ProcessForm->Label1->toolTip(); };
    Convert(files);
    QCOMPARE(complete.shows, 1);
    QVERIFY(totals.size() > 12);
    QVERIFY2(std::is_sorted(totals.begin(), totals.end()), "the total went back");
    QCOMPARE(totals.back(), 100);
    QCOMPARE(forms->ProcessForm->ProgressBar2->value(), 100);
    QCOMPARE(labelAtEnd, shown.last());
  }

  // Three workers ask for boxes at once: one box is up at a time, in the order they were asked
  // for, and each worker waits for its own.
  void messageBoxesNeverStack() {
    QtMessages boxes;
    std::atomic<int> returned{0};
    std::vector<std::thread> workers;
    workers.reserve(3);
    auto raise = [&](const char* text) {
      workers.emplace_back([&, text] {
        boxes.MessageBox(text, "Error");
        ++returned;
      });
    };
    QStringList order;
    std::size_t mostAtOnce = 0;
    bool ok = true;
    // The user, played by a timer that fires inside whatever modal loop runs: once the first box
    // is up, the other two ask 300 ms apart and get time to stack; then every box on show is
    // dismissed as it comes.
    int stage = 0;
    QElapsedTimer clock;
    QTimer user;
    connect(&user, &QTimer::timeout, this, [&] {
      const std::vector<QMessageBox*> up = VisibleBoxes();
      mostAtOnce = std::max(mostAtOnce, up.size());
      if (up.empty()) return;
      if (stage < 3) {
        if (stage == 0 || clock.elapsed() > 300) {
          if (stage < 2) raise(stage == 0 ? "second" : "third");
          ok = ok && returned == 0;
          ++stage;
          clock.start();
        }
        return;
      }
      for (QMessageBox* box : up) {
        order << box->text();
        box->button(QMessageBox::Ok)->click();
      }
    });
    user.start(5);
    raise("first");
    QTRY_COMPARE_WITH_TIMEOUT(returned.load(), 3, 20000);
    user.stop();
    for (std::thread& worker : workers) worker.join();
    QVERIFY(ok);
    QCOMPARE(mostAtOnce, std::size_t{1});
    QCOMPARE(order, (QStringList{"first", "second", "third"}));
  }
};

QTEST_MAIN(ParallelRunTest)
#include "ParallelRunTest.moc"
