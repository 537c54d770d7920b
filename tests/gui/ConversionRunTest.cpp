// Conversion runs from the main window: progress dialog, Cancel, completion dialog, real MP3s.
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include <QComboBox>
#include "GuiTestSupport.h"
#include "gui/Forms.h"
#include "gui/MainForm.h"
#include "gui/dialogs/Complete.h"
#include "gui/dialogs/Options.h"
#include "gui/dialogs/Process.h"
#include "platform/Messages.h"
#include "support/Decode.h"
#include "support/WavFixture.h"

using namespace sonnetrix;

namespace {

using test::Q;

void VerifyMp3(const std::string& path, int rate, int channels, double seconds, double tone) {
  const test::DecodedAudio audio = test::DecodeFile(path);
  QVERIFY2(audio.ok, audio.error.c_str());
  QCOMPARE(QString::fromStdString(audio.codec), QString("mp3"));
  QCOMPARE(audio.sampleRate, rate);
  QCOMPARE(audio.channels, channels);
  // The encoder adds its delay and pads the last frame: a few frames at most.
  QVERIFY2(std::abs(audio.decodedSeconds() - seconds) < 0.2,
           qPrintable(QString::number(audio.decodedSeconds())));
  QVERIFY(std::abs(test::DominantFrequency(audio.planes[0], rate) - tone) < 5);
}

}  // namespace

class ConversionRunTest : public QObject, test::WindowsFixture {
  Q_OBJECT

  QStringList shown;  // paths the progress dialog showed, in order

 private slots:
  void init() {
    shown.clear();
    QVERIFY(StartWindows());
    // One file at a time, in list order: the figures and the order these tests check.
    forms->OptionsForm->Settings.More.FilesAtOnce = 1;
    connect(forms->ProcessForm, &TProcessForm::FileShown, this,
            [this](const QString& path) { shown << path; });
  }
  void cleanup() {
    QTRY_VERIFY_WITH_TIMEOUT(!form->RunActive(), 30000);
    StopWindows();
  }

  void runOfTwoFilesShowsEachPathThenCompletes() {
    const std::string first = *dir / "-first take.wav";
    const std::string second = *dir / "Ünïcödé \"two\".wav";
    test::WriteToneWav(first, 44100, 2, 16, 2.0, 440.0);
    test::WriteToneWav(second, 22050, 1, 16, 1.5, 1000.0);
    QVERIFY(form->AddWaveFile(Q(first)));
    QVERIFY(form->AddWaveFile(Q(second)));

    test::DialogWatcher progress(forms->ProcessForm, false);
    test::DialogWatcher complete(forms->CompleteForm, true);
    bool progressClosedFirst = false;
    complete.onShow = [&] { progressClosedFirst = !forms->ProcessForm->isVisible(); };

    form->SpeedButtonConvert->click();  // returns once the completion dialog is dismissed

    QCOMPARE(shown, (QStringList{Q(first), Q(second)}));
    QCOMPARE(progress.shows, 1);
    QCOMPARE(complete.shows, 1);
    QVERIFY(progressClosedFirst);
    QVERIFY(!forms->ProcessForm->InProgress);
    QCOMPARE(forms->ProcessForm->ProgressBar1->value(), 100);
    QCOMPARE(forms->ProcessForm->Label1->toolTip(), Q(second));
    QVERIFY(!form->RunActive());
    QVERIFY(messages.Entries().empty());
    VerifyMp3(*dir / "-first take.mp3", 44100, 2, 2.0, 440.0);
    VerifyMp3(*dir / "Ünïcödé \"two\".mp3", 22050, 1, 1.5, 1000.0);
  }

  // The More page's rule for outputs that exist: skip keeps them, keep both numbers the new one.
  void existingOutputsFollowTheMorePage() {
    const std::string a = *dir / "a.wav", b = *dir / "b.wav";
    test::WriteToneWav(a, 22050, 1, 16, 0.5, 440.0);
    test::WriteToneWav(b, 22050, 1, 16, 0.5, 1000.0);
    const auto writeOld = [this] {
      QFile old(Q(*dir / "a.mp3"));
      QVERIFY(old.open(QIODevice::WriteOnly | QIODevice::Truncate));
      old.write("older");
    };
    const auto readA = [this] {
      QFile file(Q(*dir / "a.mp3"));
      return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    writeOld();
    QVERIFY(form->AddWaveFile(Q(a)));
    QVERIFY(form->AddWaveFile(Q(b)));
    QComboBox* rule = forms->OptionsForm->ComboBoxExistingOutput;

    rule->setCurrentIndex(rule->findText("skip"));
    {
      test::DialogWatcher complete(forms->CompleteForm, true);
      form->SpeedButtonConvert->click();
      QCOMPARE(complete.shows, 1);
    }
    QCOMPARE(readA(), QByteArray("older"));
    VerifyMp3(*dir / "b.mp3", 22050, 1, 0.5, 1000.0);

    rule->setCurrentIndex(rule->findText("keep both"));
    {
      test::DialogWatcher complete(forms->CompleteForm, true);
      form->SpeedButtonConvert->click();
    }
    QCOMPARE(readA(), QByteArray("older"));
    VerifyMp3(*dir / "a (2).mp3", 22050, 1, 0.5, 440.0);
    VerifyMp3(*dir / "b (2).mp3", 22050, 1, 0.5, 1000.0);
    QVERIFY(messages.Entries().empty());
  }

  // Links in the folder must never lead a run to write one of its own sources, and two rows with
  // one output name keep the first result.
  void runNeverWritesASourceAndKeepsTheFirstOfTwoOutputs() {
    const std::string s1 = *dir / "s1.wav", s2 = *dir / "s2.wav", upper = *dir / "s2.WAV";
    test::WriteToneWav(s1, 22050, 1, 16, 0.5, 440.0);
    test::WriteToneWav(s2, 22050, 1, 16, 0.5, 1000.0);
    test::WriteToneWav(upper, 22050, 1, 16, 0.5, 2000.0);
    QVERIFY(QFile::link(Q(s2), Q(*dir / "s1.mp3")));
    QFile original(Q(s2));
    QVERIFY(original.open(QIODevice::ReadOnly));
    const QByteArray before = original.readAll();
    for (const std::string& path : {s1, s2, upper}) QVERIFY(form->AddWaveFile(Q(path)));

    test::DialogWatcher complete(forms->CompleteForm, true);
    form->SpeedButtonConvert->click();

    const auto error = [](const std::string& text) {
      return RecordingMessages::Entry{RecordingMessages::Kind::Box, "Error", text};
    };
    QCOMPARE(messages.Entries(),
             (std::vector{error("The output file is the same as the source file"),
                          error(upper + " would overwrite the output of " + s2)}));
    QFile after(Q(s2));
    QVERIFY(after.open(QIODevice::ReadOnly));
    QCOMPARE(after.readAll(), before);
    VerifyMp3(*dir / "s2.mp3", 22050, 1, 0.5, 1000.0);
  }

  // A FIFO at an output name is refused with a box naming it, whether or not anyone reads it; the
  // run goes on and completes. A reader is held open and drained here, so that a converter that
  // wrote into the FIFO shows as bytes read instead of a run that never ends.
  void runRefusesAFifoAtAnOutputNameAndGoesOn() {
    const std::string first = *dir / "first.wav", second = *dir / "second.wav";
    const std::string fifo = *dir / "first.mp3";
    test::WriteToneWav(first, 44100, 2, 16, 0.5, 440.0);
    test::WriteToneWav(second, 44100, 1, 16, 0.5, 1000.0);
    QCOMPARE(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    QVERIFY(reader >= 0);
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> bytesRead{0};
    std::thread drain([&] {
      char sink[4096];
      while (!stop.load()) {
        const ssize_t n = read(reader, sink, sizeof sink);
        if (n > 0) bytesRead += static_cast<std::size_t>(n);
        if (n <= 0) usleep(1000);
      }
    });
    QVERIFY(form->AddWaveFile(Q(first)));
    QVERIFY(form->AddWaveFile(Q(second)));

    test::DialogWatcher complete(forms->CompleteForm, true);
    form->SpeedButtonConvert->click();
    stop = true;
    drain.join();
    close(reader);

    QCOMPARE(complete.shows, 1);
    QVERIFY(!form->RunActive());
    QCOMPARE(
        messages.Entries(),
        (std::vector{RecordingMessages::Entry{RecordingMessages::Kind::Box, "Error",
                                              "The output '" + fifo + "' is not a regular file"}}));
    QCOMPARE(bytesRead.load(), std::size_t{0});
    struct stat info {};
    QCOMPARE(lstat(fifo.c_str(), &info), 0);
    QVERIFY(S_ISFIFO(info.st_mode));
    VerifyMp3(*dir / "second.mp3", 44100, 1, 0.5, 1000.0);
  }

  void cancelStopsAfterTheChunkAndANewRunWaitsForTheOldOne() {
    const std::string longFile = *dir / "long one.wav", later = *dir / "later.wav";
    test::WriteToneWav(longFile, 44100, 2, 16, 60.0, 440.0);
    test::WriteToneWav(later, 44100, 1, 16, 1.0, 1000.0);
    QVERIFY(form->AddWaveFile(Q(longFile)));
    QVERIFY(form->AddWaveFile(Q(later)));

    test::DialogWatcher complete(forms->CompleteForm, true);
    // The user presses Cancel as soon as the first file shows up.
    auto cancel = connect(forms->ProcessForm, &TProcessForm::FileShown, forms->ProcessForm,
                          [this] { forms->ProcessForm->ButtonCancel->click(); });
    form->SpeedButtonConvert->click();
    disconnect(cancel);
    QVERIFY(!forms->ProcessForm->isVisible());
    QVERIFY(forms->ProcessForm->InProgress);  // cancelled, not finished
    QCOMPARE(complete.shows, 0);

    // Convert again before the cancelled run's RunFinished has been handled: the new run waits
    // for it, so the late notification cannot close the new run's dialog.
    form->SpeedButtonClear->click();
    QVERIFY(form->AddWaveFile(Q(later)));
    qsizetype shownAtCompletion = 0;
    complete.onShow = [&] { shownAtCompletion = shown.size(); };
    form->SpeedButtonConvert->click();
    QCOMPARE(shownAtCompletion, 2);  // the new run's file was on show before its dialog closed

    QCOMPARE(shown, (QStringList{Q(longFile), Q(later)}));
    QCOMPARE(complete.shows, 1);
    QVERIFY(messages.Entries().empty());
    // The cancelled file was closed after its chunk: a playable, shorter file.
    const test::DecodedAudio partial = test::DecodeFile(*dir / "long one.mp3");
    QVERIFY2(partial.ok, partial.error.c_str());
    QVERIFY(partial.decodedSeconds() < 55.0);
    VerifyMp3(*dir / "later.mp3", 44100, 1, 1.0, 1000.0);
  }

  void cancelledRunNeverStartsTheNextFile() {
    const std::string longFile = *dir / "long.wav", later = *dir / "never.wav";
    test::WriteToneWav(longFile, 44100, 2, 16, 60.0, 440.0);
    test::WriteToneWav(later, 44100, 1, 16, 1.0, 1000.0);
    QVERIFY(form->AddWaveFile(Q(longFile)));
    QVERIFY(form->AddWaveFile(Q(later)));
    test::DialogWatcher complete(forms->CompleteForm, true);
    connect(forms->ProcessForm, &TProcessForm::FileShown, forms->ProcessForm,
            [this] { forms->ProcessForm->ButtonCancel->click(); });
    form->SpeedButtonConvert->click();
    QTRY_VERIFY_WITH_TIMEOUT(!form->RunActive(), 30000);
    QVERIFY(!forms->ProcessForm->InProgress);
    QCOMPARE(shown, QStringList{Q(longFile)});
    QCOMPARE(complete.shows, 0);
    QVERIFY(!QFile::exists(Q(*dir / "never.mp3")));
  }

  void convertWithAnEmptyListDoesNothing() {
    test::DialogWatcher progress(forms->ProcessForm, false);
    form->SpeedButtonConvert->click();
    QCOMPARE(progress.shows, 0);
    QVERIFY(!form->RunActive());
    QVERIFY(!forms->ProcessForm->InProgress);
  }
};

QTEST_MAIN(ConversionRunTest)
#include "ConversionRunTest.moc"
