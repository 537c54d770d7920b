// The options dialog: opening, Ok, Cancel, Default, the close box, the folder browser and the
// status summary, over a settings file in a temporary folder.
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QToolButton>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "GuiTestSupport.h"
#include "gui/Forms.h"
#include "gui/MainForm.h"
#include "gui/dialogs/Complete.h"
#include "gui/dialogs/Options.h"
#include "gui/dialogs/Process.h"
#include "platform/IniFile.h"
#include "platform/Messages.h"
#include "settings/SettingsFile.h"
#include "support/WavFixture.h"

using namespace sonnetrix;
using Entry = RecordingMessages::Entry;
using Kind = RecordingMessages::Kind;

namespace {

using test::Q;

// Reads in binary mode, so line endings come back exactly as stored and the tests can compare
// whole files. A file that can't be opened yields an empty string, not an error.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

// Qt Test calls the private slots as test functions, with init and cleanup around each one, and
// again around each data row, so no test sees another's dialog state or file. The usual path is to
// write the file with Settings(), call Open(), work the controls, then compare four things that
// change at different moments: the record (options->Settings), the controls, the status panels and
// the bytes on disk.
class OptionsTest : public QObject, test::WindowsFixture {
  Q_OBJECT

  TOptionsForm* options = nullptr;
  // Path of the settings file the dialog loads and saves. init() sets it afresh and hands the same
  // path to the dialog, so a test that changes options->IniPath itself must not expect this one to
  // follow.
  std::string ini;

  // Replaces the whole file. Binary mode keeps "\r\n" and "\n" as given, and the temporary stream
  // closes at the end of the statement, so the content is on disk before a following Open() reads
  // it.
  void Settings(const std::string& content) { std::ofstream(ini, std::ios::binary) << content; }

  // Opens the dialog as the Options button would, without its modal loop, and lets its
  // activation (reload and summary) run.
  void Open() {
    // show() returns at once, unlike a modal exec(), which would hold the test until the dialog
    // closed.
    options->show();
    QVERIFY(QTest::qWaitForWindowExposed(options));
    // Two passes, because work that the first pass queues, such as a zero timer, may need another
    // turn of the event loop before the controls and the summary are up to date.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  }

 private slots:
  void init() {
    QVERIFY(StartWindows());
    options = forms->OptionsForm;
    ini = *dir / "Sonnetrix.ini";
    options->IniPath = ini;
    // A fixed default folder makes the expected values predictable: "/docs/" is what the tests
    // look for wherever the file gives no OutputDir or Default has been pressed.
    options->DefaultOutputDir = "/docs/";
  }
  void cleanup() {
    // A conversion may still be going when a test ends, above all when a check failed halfway, so
    // it gets up to 30 seconds to finish before the windows are taken down.
    QTRY_VERIFY_WITH_TIMEOUT(!form->RunActive(), 30000);
    StopWindows();
  }

  void openingReloadsTheFileOnTheGeneralTab() {
    QCOMPARE(form->PanelText(1), QString());  // nothing until the dialog is first opened
    Settings(
        "[General]\nOutputFormat=3\nCustomDir=1\nOutputDir=/srv/out/\n[MP3]\nBitrate=6\n"
        "Copyright=1\n[WMA]\nBitrate=0\n[OGG]\nQuality=7\n");
    // Leaves another page in front, so that the check for page 0 below proves that opening the
    // dialog switches back to the General tab.
    options->PageControl1->setCurrentIndex(3);
    // Through the Options button, modally; Ok once the dialog has loaded.
    test::DialogWatcher watcher(options, false);
    // The checks must run while the modal loop is going, since the click that opens the dialog
    // doesn't return until it closes. Two nested zero timers put them two turns of the event loop
    // later, after the dialog's own loading.
    watcher.onShow = [this] {
      QTimer::singleShot(0, options, [this] {
        QTimer::singleShot(0, options, [this] {
          QCOMPARE(options->PageControl1->currentIndex(), 0);
          QCOMPARE(options->PageControl1->tabText(0), QString("General"));
          QVERIFY(options->RadioFormatOGG->isChecked());
          QVERIFY(options->RadioCustomDir->isChecked());
          QCOMPARE(options->EditOutputDir->text(), QString("/srv/out/"));
          QVERIFY(options->EditOutputDir->isReadOnly());
          // The MP3 and WMA keys hold list positions, not rates: 6 is the seventh MP3 entry,
          // 320kbps, and 0 the first WMA entry, 48kbps. The OGG key holds the quality itself, so 7
          // selects the entry at index 6.
          QCOMPARE(options->ComboBoxMP3Bitrate->currentText(), QString("320kbps"));
          QVERIFY(options->CheckBoxMP3Copyright->isChecked());
          // The file has no CRC key, so the box must come up unchecked.
          QVERIFY(!options->CheckBoxMP3CRC->isChecked());
          QCOMPARE(options->ComboBoxWMABitrate->currentText(), QString("48kbps"));
          QCOMPARE(options->ComboBoxOGGQuality->currentText(), QString("7  ~200kbps"));
          // Escape is no way out.
          QTest::keyClick(options, Qt::Key_Escape);
          QVERIFY(options->isVisible());
          options->ButtonOk->click();
        });
      });
    };
    // Blocks until the Ok click queued above closes the dialog. What follows therefore sees the
    // state after saving.
    form->SpeedButtonOptions->click();
    QCOMPARE(watcher.shows, 1);
    QCOMPARE(options->result(), int(QDialog::Accepted));
    QCOMPARE(options->Settings.OutputFormat, AudioFormat::OGG);
    QCOMPARE(options->Settings.OGGQuality, 7);
    QCOMPARE(form->PanelText(1), QString("Output Format: OGG      Quality: 7  ~200kbps"));
    QCOMPARE(form->PanelText(2), QString("/srv/out/"));
    QVERIFY(messages.Entries().empty());
  }

  // Each row gives the file's content and the exact first panel expected from it. The last three
  // rows hold positions outside their lists, where the label stays but nothing follows it.
  void summary_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("panel1");
    QTest::newRow("no file") << ""
                             << "Output Format: MP3      Bitrate: 128kbps";
    QTest::newRow("MP3") << "[MP3]\nBitrate=0"
                         << "Output Format: MP3      Bitrate: 32kbps";
    QTest::newRow("WMA") << "[General]\nOutputFormat=2\n[WMA]\nBitrate=5"
                         << "Output Format: WMA      Bitrate: 160kbps";
    QTest::newRow("OGG") << "[General]\nOutputFormat=3\n[OGG]\nQuality=10"
                         << "Output Format: OGG      Quality: 10  ~360kbps";
    // A missing Quality key loads as 3, while the Default button sets 4, as
    // defaultThenCancelRestoresTheFile shows. The two values are separate, and changing one must
    // not disturb the other.
    QTest::newRow("OGG, missing quality") << "[General]\nOutputFormat=3"
                                          << "Output Format: OGG      Quality: 3  ~100kbps";
    // The MP3 list has seven entries, at positions 0 to 6, so 9 selects none.
    QTest::newRow("MP3, no entry") << "[MP3]\nBitrate=9"
                                   << "Output Format: MP3      Bitrate: ";
    QTest::newRow("WMA, no entry") << "[General]\nOutputFormat=2\n[WMA]\nBitrate=-1"
                                   << "Output Format: WMA      Bitrate: ";
    // Qualities run from 1 to 10 and the list index is the quality less one, so 0 becomes index
    // -1, which is no selection.
    QTest::newRow("OGG, no entry") << "[General]\nOutputFormat=3\n[OGG]\nQuality=0"
                                   << "Output Format: OGG      Quality: ";
  }
  void summary() {
    QFETCH(QString, file);
    QFETCH(QString, panel1);
    // A row without content writes no file at all, so the dialog opens with nothing to load.
    if (!file.isEmpty()) Settings(file.toStdString());
    // A marker in the folder panel. With CustomDir off, opening the dialog must leave it in place.
    form->SetPanelText(2, "/music/");
    Open();
    QCOMPARE(form->PanelText(1), panel1);
    QCOMPARE(form->PanelText(2), QString("/music/"));  // beside the sources: left alone
    const QLabel* panel = form->findChild<QLabel*>("StatusPanel1");
    // Retries because the panel gets its new width from a later layout pass, not in the call that
    // sets its text.
    QTRY_VERIFY(panel->width() >= panel->sizeHint().width());  // the whole summary shows
    // A list whose field holds no position shows no entry and no text.
    for (QComboBox* box :
         {options->ComboBoxMP3Bitrate, options->ComboBoxWMABitrate, options->ComboBoxOGGQuality}) {
      QVERIFY(!box->isEditable());
      if (box->currentIndex() < 0) QCOMPARE(box->currentText(), QString());
    }
    // For the rows with a blank value, the list of the chosen format must itself have no
    // selection, so the blank can't come from the summary text alone.
    if (panel1.endsWith(": ")) {
      const int shown = options->Settings.OutputFormat == AudioFormat::MP3
                            ? options->ComboBoxMP3Bitrate->currentIndex()
                        : options->Settings.OutputFormat == AudioFormat::WMA
                            ? options->ComboBoxWMABitrate->currentIndex()
                            : options->ComboBoxOGGQuality->currentIndex();
      QCOMPARE(shown, -1);
    }
    options->close();
  }

  void controlsEditTheRecordAndOkSavesIt() {
    // Ad and [Foreign] are not the dialog's to edit. They are here to show that saving keeps keys
    // and sections it doesn't own.
    Settings("[General]\nAd=0\n[Foreign]\nkept=yes\n");
    Open();
    options->RadioFormatWMA->click();
    options->RadioCustomDir->click();
    options->ComboBoxMP3Bitrate->setCurrentIndex(6);
    options->ComboBoxWMABitrate->setCurrentIndex(1);
    options->ComboBoxOGGQuality->setCurrentIndex(0);
    options->CheckBoxMP3CRC->click();
    options->CheckBoxMP3Private->click();
    const ConversionSettings& s = options->Settings;
    QCOMPARE(s.OutputFormat, AudioFormat::WMA);
    QVERIFY(s.CustomDir);
    QCOMPARE(s.MP3Bitrate, 6);
    QCOMPARE(s.WMABitrate, 1);
    // The OGG field is the index plus one, so index 0 gives quality 1. The two bitrate fields
    // above take the index unchanged.
    QCOMPARE(s.OGGQuality, 1);
    QVERIFY(s.MP3CRC && s.MP3Private && !s.MP3Copyright && !s.MP3Original);
    // Edits reach the record at once but not the summary, which still describes the loaded values
    // until Ok saves.
    QCOMPARE(form->PanelText(1), QString("Output Format: MP3      Bitrate: 128kbps"));
    options->ButtonOk->click();
    QVERIFY(!options->isVisible());
    QCOMPARE(options->result(), int(QDialog::Accepted));
    // Compares the whole file because its order matters too: new keys go to the end of their
    // existing section, here after Ad, and new sections follow the last one, here after [Foreign].
    QCOMPARE(ReadBytes(ini),
             std::string("[General]\nAd=0\nOutputFormat=2\nCustomDir=1\nOutputDir=/docs/\n"
                         "[Foreign]\nkept=yes\n[MP3]\nBitrate=6\nCRC=1\nCopyright=0\n"
                         "Original=0\nPrivate=1\n[WMA]\nBitrate=1\n[OGG]\nQuality=1\n"
                         "[More]\nAnyAudioInput=0\nDownmixToStereo=0\nFilesAtOnce=0\n"
                         "ExistingOutput=0\nCopyTags=0\nReplayGain=0\n"));
    QCOMPARE(form->PanelText(1), QString("Output Format: WMA      Bitrate: 64kbps"));
    // The custom folder is now chosen, so the second panel shows it instead of the source folder.
    QCOMPARE(form->PanelText(2), QString("/docs/"));
  }

  // The close box is a third way out beside Ok and Cancel: the record keeps the edits, while the
  // file and the summary stay as they were.
  void closeBoxKeepsUnsavedValuesForTheNextRun() {
    Settings("[General]\nOutputFormat=1\n");
    const std::string before = ReadBytes(ini);
    Open();
    const QString summary = form->PanelText(1);
    QCOMPARE(summary, QString("Output Format: MP3      Bitrate: 128kbps"));
    options->RadioFormatOGG->click();
    options->ComboBoxOGGQuality->setCurrentIndex(8);
    QVERIFY(options->close());
    // The result is Rejected, the same as for Cancel, so it can't tell the two apart. What differs
    // is that the record is not put back.
    QCOMPARE(options->result(), int(QDialog::Rejected));
    QCOMPARE(options->Settings.OutputFormat, AudioFormat::OGG);
    // Index 8 plus one.
    QCOMPARE(options->Settings.OGGQuality, 9);
    QCOMPARE(ReadBytes(ini), before);
    QCOMPARE(form->PanelText(1), summary);
    // The next opening shows the file's values again.
    Open();
    QVERIFY(options->RadioFormatMP3->isChecked());
    QCOMPARE(options->Settings.OutputFormat, AudioFormat::MP3);
    options->close();
  }

  void defaultThenCancelRestoresTheFile() {
    Settings(
        "[General]\nOutputFormat=2\nCustomDir=1\nOutputDir=/srv/out/\n[MP3]\nBitrate=1\nCRC=1\n"
        "[WMA]\nBitrate=5\n[OGG]\nQuality=9\n");
    const std::string before = ReadBytes(ini);
    Open();
    // A copy, not a reference: Default overwrites the record, and the comparison after Cancel
    // needs the values as loaded.
    const ConversionSettings fromFile = options->Settings;
    // Default must reset the fields of all pages yet leave the user on the page in front, so a
    // page other than the first is chosen.
    options->PageControl1->setCurrentIndex(1);
    options->ButtonDefault->click();
    QVERIFY(options->isVisible());
    QCOMPARE(options->PageControl1->currentIndex(), 1);
    ConversionSettings defaults;
    // The folder default comes from the dialog's DefaultOutputDir, not from the record's own
    // initial values, so it is filled in by hand before the comparison.
    defaults.OutputDir = "/docs/";
    QCOMPARE(options->Settings, defaults);
    QVERIFY(options->RadioFormatMP3->isChecked() && options->RadioSourceDir->isChecked());
    QCOMPARE(options->EditOutputDir->text(), QString("/docs/"));
    QCOMPARE(options->ComboBoxMP3Bitrate->currentText(), QString("128kbps"));
    QCOMPARE(options->ComboBoxWMABitrate->currentText(), QString("96kbps"));
    QCOMPARE(options->ComboBoxOGGQuality->currentText(), QString("4  ~112kbps"));
    QVERIFY(!options->CheckBoxMP3CRC->isChecked());
    // Default updates the summary straight away although nothing is saved, unlike edits made
    // through the controls.
    QCOMPARE(form->PanelText(1), QString("Output Format: MP3      Bitrate: 128kbps"));
    QCOMPARE(ReadBytes(ini), before);  // nothing saved

    options->ButtonCancel->click();
    QVERIFY(!options->isVisible());
    QCOMPARE(options->result(), int(QDialog::Rejected));
    // Cancel has to undo Default everywhere: record, controls and summary. The summary returns to
    // WMA position 5, which is 160kbps.
    QCOMPARE(options->Settings, fromFile);
    QVERIFY(options->RadioFormatWMA->isChecked() && options->RadioCustomDir->isChecked());
    QCOMPARE(options->EditOutputDir->text(), QString("/srv/out/"));
    QVERIFY(options->CheckBoxMP3CRC->isChecked());
    QCOMPARE(form->PanelText(1), QString("Output Format: WMA      Bitrate: 160kbps"));
    QCOMPARE(ReadBytes(ini), before);
  }

  void defaultThenOkWritesTheDefaults() {
    // A file with "\r\n" endings must keep them, and the lines added on saving must use them too.
    Settings("[General]\r\nAd=0\r\nOutputFormat=3\r\n[OGG]\r\nQuality=9\r\n");
    Open();
    options->ButtonDefault->click();
    options->ButtonOk->click();
    // Existing keys are changed where they stand, so [OGG] stays ahead of the sections added after
    // it. Defaults are written out in full, even where the file had no such key.
    QCOMPARE(ReadBytes(ini),
             std::string("[General]\r\nAd=0\r\nOutputFormat=1\r\nCustomDir=0\r\n"
                         "OutputDir=/docs/\r\n[OGG]\r\nQuality=4\r\n[MP3]\r\nBitrate=3\r\n"
                         "CRC=0\r\nCopyright=0\r\nOriginal=0\r\nPrivate=0\r\n[WMA]\r\n"
                         "Bitrate=3\r\n[More]\r\nAnyAudioInput=0\r\nDownmixToStereo=0\r\n"
                         "FilesAtOnce=0\r\nExistingOutput=0\r\nCopyTags=0\r\nReplayGain=0\r\n"));
    QCOMPARE(ReadPrivateProfileString("General", "Ad", "", ini), std::string("0"));
  }

  // The More page: its controls show the [More] keys, edit the record, and Ok saves them; a click
  // on a box's caption toggles it; Default clears them.
  void morePageEditsTheExtensionKeys() {
    Settings("[More]\nAnyAudioInput=1\nFilesAtOnce=4\nReplayGain=2\n");
    Open();
    QVERIFY(options->CheckBoxAnyAudioInput->isChecked());
    QVERIFY(!options->CheckBoxCopyTags->isChecked());
    QCOMPARE(options->ComboBoxReplayGain->currentText(), QString("album"));
    QVERIFY(!options->CheckBoxDownmixToStereo->isChecked());
    QCOMPARE(options->SpinEditFilesAtOnce->value(), 4);
    // The page must be in front before the click below, as a caption on a hidden page is not
    // visible and can't be clicked by a user.
    options->PageControl1->setCurrentWidget(options->TabSheetMore);
    auto* caption = options->TabSheetMore->findChild<QLabel*>("LabelDownmixToStereo");
    QVERIFY(caption);
    QVERIFY(caption->isVisible());
    QTest::mouseClick(caption, Qt::LeftButton);
    QVERIFY(options->CheckBoxDownmixToStereo->isChecked());
    options->CheckBoxAnyAudioInput->click();
    options->SpinEditFilesAtOnce->setValue(16);
    options->ComboBoxExistingOutput->setCurrentIndex(2);
    options->CheckBoxCopyTags->click();
    options->ComboBoxReplayGain->setCurrentIndex(1);
    // Fields in order: AnyAudioInput 1 to 0 by its click, DownmixToStereo 0 to 1 through the
    // caption, FilesAtOnce 4 to 16, ExistingOutput to 2, CopyTags 0 to 1, ReplayGain 2 to 1.
    QCOMPARE(options->Settings.More, (MoreSettings{0, 1, 16, 2, 1, 1}));
    // Every row stays within the page.
    for (QWidget* w : options->TabSheetMore->findChildren<QWidget*>()) {
      QVERIFY2(options->TabSheetMore->rect().contains(w->geometry()), qPrintable(w->objectName()));
    }
    options->ButtonOk->click();
    ConversionSettings saved;
    // Loads into a fresh record, so the values must have passed through the file and can't be what
    // the dialog still holds in memory.
    LoadSettings(saved, ini, "/docs/");
    QCOMPARE(saved.More, (MoreSettings{0, 1, 16, 2, 1, 1}));

    Open();
    QCOMPARE(options->SpinEditFilesAtOnce->text(), QString("16"));
    QCOMPARE(options->ComboBoxExistingOutput->currentText(), QString("keep both"));
    options->ButtonDefault->click();
    QCOMPARE(options->Settings.More, MoreSettings{});
    QVERIFY(!options->CheckBoxDownmixToStereo->isChecked());
    // The default count is 0, which the box shows as words instead of a number.
    QCOMPARE(options->SpinEditFilesAtOnce->text(), QString("One per core"));
    QVERIFY(!options->CheckBoxCopyTags->isChecked());
    QCOMPARE(options->ComboBoxReplayGain->currentText(), QString("none"));
    options->ButtonCancel->click();
  }

  void browsingSetsTheFolderOnly() {
    Settings("[General]\nCustomDir=0\nOutputDir=/from/file/\n");
    QString chosen;
    // Stands in for the folder chooser. It captures by reference, so each case sets the answer by
    // assigning chosen before the click.
    options->ChooseFolder = [&chosen] { return chosen; };
    Open();
    form->SetPanelText(2, "/sources/");
    const QString summary = form->PanelText(1);
    // The order of the cases matters: the cancelled one expects "/" only because the case before
    // it left that folder in place.
    const std::pair<QString, QString> cases[] = {
        {"/srv/My Müsic", "/srv/My Müsic/"},
        {"/srv/out/", "/srv/out/"},
        {"/", "/"},  // a root keeps its single delimiter
        {"", "/"},   // cancelled: nothing changes
    };
    for (const auto& [path, expected] : cases) {
      chosen = path;
      options->SpeedButton1->click();
      QCOMPARE(options->EditOutputDir->text(), expected);
      // The record and the edit field must agree, so both are checked against the folder with its
      // closing delimiter.
      QCOMPARE(Q(options->Settings.OutputDir), expected);
    }
    QVERIFY(!options->Settings.CustomDir);  // "Custom" is not selected by browsing
    QVERIFY(options->RadioSourceDir->isChecked());
    QCOMPARE(form->PanelText(2), QString("/sources/"));
    QCOMPARE(form->PanelText(1), summary);
    QVERIFY(messages.Entries().empty());
    // Cancel brings the file's folder back.
    options->ButtonCancel->click();
    QCOMPARE(options->Settings.OutputDir, std::string("/from/file/"));
    QCOMPARE(options->EditOutputDir->text(), QString("/from/file/"));
  }

  void badIntegerStopsTheLoadAndTheSummary() {
    // Loading goes through the sections in the order General, MP3, WMA, OGG, so "abc" stops it
    // after the MP3 bitrate and before the OGG quality.
    Settings("[General]\nOutputFormat=2\n[MP3]\nBitrate=5\n[WMA]\nBitrate=abc\n[OGG]\nQuality=1\n");
    Open();
    QCOMPARE(messages.Entries(), (std::vector<Entry>{{Kind::Exception, ApplicationTitle(),
                                                      "'abc' is not a valid integer value"}}));
    // The summary is not written after a failed load. This is the first opening, so the panel is
    // still empty.
    QCOMPARE(form->PanelText(1), QString());
    // The keys before it are loaded and shown; the later ones keep their values.
    QVERIFY(options->RadioFormatWMA->isChecked());
    QCOMPARE(options->ComboBoxMP3Bitrate->currentText(), QString("256kbps"));
    QCOMPARE(options->Settings.WMABitrate, 3);
    // The file says Quality=1, but that key was never reached, so the record keeps its initial 4.
    QCOMPARE(options->Settings.OGGQuality, 4);
    options->close();
  }

  void failedSaveIsReportedAndOkStillCloses() {
    // An ordinary file named like a folder: no path beneath it can be created, so the save fails
    // whatever rights the test runs with.
    std::ofstream(*dir / "regular") << "x";
    options->IniPath = *dir / "regular/Sonnetrix.ini";
    Open();
    const QString summary = form->PanelText(1);
    options->RadioFormatOGG->click();
    options->ButtonOk->click();
    QVERIFY(!options->isVisible());
    QCOMPARE(options->result(), int(QDialog::Accepted));
    QCOMPARE(messages.Entries(), (std::vector<Entry>{{Kind::Exception, ApplicationTitle(),
                                                      "Unable to write to " + options->IniPath}}));
    // The summary follows a successful save, so the OGG choice must not appear here although the
    // dialog closed with Accepted.
    QCOMPARE(form->PanelText(1), summary);
  }

  // A read-only settings file is not replaced: Ok reports it, and neither the file nor the summary
  // takes the new choice.
  void readOnlyFileIsLeftAsItWasOnOk() {
    const std::string original = "[General]\nOutputFormat=1\nAd=0\n[MP3]\nBitrate=3\n";
    Settings(original);
    // Must come after Settings(), which needs to write the file first.
    QVERIFY(QFile::setPermissions(Q(ini), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    Open();
    const QString summary = form->PanelText(1);
    QCOMPARE(summary, QString("Output Format: MP3      Bitrate: 128kbps"));
    options->RadioFormatOGG->click();
    options->ButtonOk->click();
    QVERIFY(!options->isVisible());
    QCOMPARE(
        messages.Entries(),
        (std::vector<Entry>{{Kind::Exception, ApplicationTitle(), "Unable to write to " + ini}}));
    QCOMPARE(ReadBytes(ini), original);
    QCOMPARE(form->PanelText(1), summary);
  }

  // A run takes the dialog's values as the close box left them, not the file's.
  void runAfterCloseBoxUsesTheUnsavedChoice() {
    const std::string wav = *dir / "tone.wav";
    test::WriteToneWav(wav, 22050, 1, 16, 0.3, 440.0);
    QVERIFY(form->AddWaveFile(Q(wav)));
    Settings("[General]\nOutputFormat=1\n");
    Open();
    options->RadioFormatOGG->click();
    options->close();
    // Confirms that the main window still shows MP3 just before the run, so an OGG result can only
    // come from the dialog's record.
    QCOMPARE(form->PanelText(1), QString("Output Format: MP3      Bitrate: 128kbps"));

    test::DialogWatcher complete(forms->CompleteForm, true);
    form->SpeedButtonConvert->click();
    // The completion dialog is not the end of the check: the outputs are examined once no run is
    // active.
    QTRY_VERIFY_WITH_TIMEOUT(!form->RunActive(), 30000);
    QCOMPARE(complete.shows, 1);
    // The OGG adapter ran: it wrote the file, or reported that its library is missing.
    bool oggAdapter = std::filesystem::exists(*dir / "tone.ogg");
    for (const Entry& e : messages.Entries()) oggAdapter = oggAdapter || e.caption == "vorbis";
    QVERIFY(oggAdapter);
    // An MP3 output would mean that the run had taken OutputFormat=1 from the file.
    QVERIFY(!std::filesystem::exists(*dir / "tone.mp3"));
    QCOMPARE(ReadBytes(ini), std::string("[General]\nOutputFormat=1\n"));
  }

  void layoutFollowsTheClassicDialog() {
    QCOMPARE(options->windowTitle(), QString("Options"));
    QCOMPARE(options->size(), QSize(371, 268));
    QCOMPARE(options->PageControl1->count(), 5);
    const QStringList tabs = {"General", "MP3", "WMA", "OGG", "More"};
    for (int i = 0; i < 5; ++i) QCOMPARE(options->PageControl1->tabText(i), tabs[i]);
    QCOMPARE(options->ButtonDefault->geometry(), QRect(40, 232, 75, 25));
    QCOMPARE(options->ButtonOk->geometry(), QRect(144, 232, 75, 25));
    QCOMPARE(options->ButtonCancel->geometry(), QRect(248, 232, 75, 25));
    // With neither property set, Enter in a field presses none of the three buttons.
    for (QPushButton* b : {options->ButtonDefault, options->ButtonOk, options->ButtonCancel}) {
      QVERIFY(!b->isDefault() && !b->autoDefault());
    }
    // The stored positions depend on these lists: adding, removing or reordering entries changes
    // what the numbers in existing settings files mean.
    QCOMPARE(options->ComboBoxMP3Bitrate->count(), 7);
    QCOMPARE(options->ComboBoxWMABitrate->count(), 6);
    QCOMPARE(options->ComboBoxOGGQuality->count(), 10);
    // The last index, 9, is quality 10, the same offset of one that loading and editing use.
    QCOMPARE(options->ComboBoxOGGQuality->itemText(9), QString("10  ~360kbps"));
    // Every caption fits its control.
    for (QAbstractButton* b : options->findChildren<QAbstractButton*>()) {
      if (b->text().isEmpty()) continue;
      // Push buttons ask for a minimum width beyond their caption's needs; the caption must fit.
      const int needed = qobject_cast<QPushButton*>(b)
                             ? b->fontMetrics().horizontalAdvance(b->text()) + 12
                             : b->sizeHint().width();
      QVERIFY2(b->width() >= needed, qPrintable(b->objectName()));
      // Geometry is relative to the parent, so it is compared with the parent's own rectangle. A
      // control that sticks out would be cut off.
      QVERIFY2(b->parentWidget()->rect().contains(b->geometry()), qPrintable(b->objectName()));
    }
  }
};

// Supplies main() with an application object and runs the slots. The moc output is included below
// because the Q_OBJECT class is defined in a source file, not a header.
QTEST_MAIN(OptionsTest)
#include "OptionsTest.moc"
