// The main window with AnyAudioInput: the classic admission while it is 0; with 1 the Add
// dialog's filter, the list's rows and a run for FLAC, AIFF and 24-bit WAV files.
#include <QToolButton>
#include <QtTest>

#include <cmath>
#include <cstdlib>

#include "GuiTestSupport.h"
#include "gui/Forms.h"
#include "gui/MainForm.h"
#include "gui/dialogs/Complete.h"
#include "gui/dialogs/Options.h"
#include "platform/Messages.h"
#include "support/Decode.h"
#include "support/WavFixture.h"

using namespace sonnetrix;

namespace {

using test::Q;

// sox's synth: a tone of `seconds` in the format `options` and the name's type give.
bool Sox(const std::string& out, const std::string& options, double seconds, int tone) {
  // With -n sox has no input file and synth makes the samples; -D turns dithering off. The format
  // options stand before the output name because they apply to it.
  const std::string command = "sox -D -q -n -r 44100 -c 2 " + options + " '" + out + "' synth " +
                              std::to_string(seconds) + " sine " + std::to_string(tone) +
                              " vol 0.5";
  // A missing sox also gives a non-zero status, so the calling test stops at its QVERIFY.
  return std::system(command.c_str()) == 0;
}

}  // namespace

class AnyAudioInputTest : public QObject, test::WindowsFixture {
  Q_OBJECT

 private slots:
  void init() { QVERIFY(StartWindows()); }
  void cleanup() {
    // A run may still be working when a test ends early. The windows are taken down only after it
    // has finished, with 30 seconds allowed.
    QTRY_VERIFY_WITH_TIMEOUT(!form->RunActive(), 30000);
    StopWindows();
  }

  // Both ways in, AddWaveFile and a drop, must refuse the 24-bit file, each with its own message.
  // That is why the same entry is expected twice.
  void classicAdmissionWhileOff() {
    const std::string wide = *dir / "wide.wav";
    QVERIFY(Sox(wide, "-t wavpcm -b 24", 1.0, 440));
    QCOMPARE(forms->OptionsForm->Settings.More.AnyAudioInput, 0);
    QCOMPARE(form->AddDialogFilter(), QString("wav files(*.wav);;any files(*)"));
    QVERIFY(!form->AddWaveFile(Q(wide)));
    form->DropFiles({Q(wide)});
    QCOMPARE(form->RowCount(), 0);
    const RecordingMessages::Entry notPcm{RecordingMessages::Kind::Plain, ApplicationTitle(),
                                          "Not PCM formats!"};
    QCOMPARE(messages.Entries(), (std::vector<RecordingMessages::Entry>{notPcm, notPcm}));
  }

  void otherAudioFilesQueueAndConvertWhenOn() {
    // The setting is changed in place, and the next call to AddDialogFilter must already follow
    // it.
    forms->OptionsForm->Settings.More.AnyAudioInput = 1;
    QVERIFY(form->AddDialogFilter().startsWith("audio files(*.wav "));
    QVERIFY(form->AddDialogFilter().contains("*.flac"));

    const std::string flac = *dir / "album.flac", aiff = *dir / "mac.aiff",
                      wide = *dir / "recorder.wav";
    QVERIFY(Sox(flac, "-b 16", 2.0, 440));
    QVERIFY(Sox(aiff, "-b 24", 1.5, 1000));
    QVERIFY(Sox(wide, "-t wavpcm -b 24", 3.2, 2000));
    // Supplies the chosen paths in place of a file dialog, so the click on Add runs without a
    // user.
    form->ChooseFiles = [&] { return QStringList{Q(flac), Q(aiff)}; };
    form->SpeedButtonAdd->click();
    form->DropFiles({Q(wide)});
    QCOMPARE(form->RowCount(), 3);
    QCOMPARE(QString::fromStdString(form->Row(0).Time), QString("00:02"));
    QCOMPARE(QString::fromStdString(form->Row(1).Channels), QString("Stereo"));
    QCOMPARE(QString::fromStdString(form->Row(2).Name), QString("recorder.wav"));
    QCOMPARE(QString::fromStdString(form->Row(2).SampleRate), QString("44100Hz"));
    // The 3.2 second file is listed as 00:03, so the list shows whole seconds.
    QCOMPARE(QString::fromStdString(form->Row(2).Time), QString("00:03"));
    QVERIFY(messages.Entries().empty());

    // The watcher must exist before the click, because the click returns only once the completion
    // dialog has been dismissed.
    test::DialogWatcher complete(forms->CompleteForm, true);
    form->SpeedButtonConvert->click();
    QCOMPARE(complete.shows, 1);
    QVERIFY(messages.Entries().empty());
    // Each source has its own length and tone, so an output made from the wrong source fails the
    // checks below.
    const struct {
      std::string path;
      double seconds;
      int tone;
    } outputs[] = {{*dir / "album.mp3", 2.0, 440},
                   {*dir / "mac.mp3", 1.5, 1000},
                   {*dir / "recorder.mp3", 3.2, 2000}};
    for (const auto& out : outputs) {
      const test::DecodedAudio audio = test::DecodeFile(out.path);
      QVERIFY2(audio.ok, audio.error.c_str());
      QCOMPARE(audio.channels, 2);
      // MP3 encoding adds delay and padding, so the length may differ slightly: 1.5 seconds passes
      // between 1.4 and 1.6.
      QVERIFY(std::abs(audio.decodedSeconds() - out.seconds) < 0.1);
      QVERIFY(std::abs(test::DominantFrequency(audio.planes[0], 44100) - out.tone) < 5);
    }
  }
};

QTEST_MAIN(AnyAudioInputTest)
#include "AnyAudioInputTest.moc"
