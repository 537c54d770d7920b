// The main window's list: rows, status bar, Add, Remove, Clear and drops.
#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>
#include <QWindow>
#include <QtTest>

#include <memory>

#include "GuiTestSupport.h"
#include "gui/Forms.h"
#include "gui/MainForm.h"
#include "gui/QtMessages.h"
#include "platform/Messages.h"
#include "gui/dialogs/Options.h"
#include "support/WavFixture.h"

using namespace sonnetrix;
using Entry = RecordingMessages::Entry;
using Kind = RecordingMessages::Kind;

namespace {

using test::Q;

// A WAV header declaring `dataSize` bytes of samples; the reader never looks at the samples.
void WriteHeader(const std::string& path, std::uint16_t channels, std::uint32_t rate,
                 std::uint16_t bits, std::uint32_t dataSize) {
  // The size goes only into the header and no samples are passed, so a row such as "ten hours" can
  // declare 288000000 bytes without building that much data.
  test::RiffBuilder().Preamble().Fmt(1, channels, rate, bits).Data({}, dataSize).Save(path);
}

// Remembers, for every message, whether the main window was on top when it was shown.
class TopmostProbe : public RecordingMessages {
 public:
  // The window must have been shown before the first message, since Record goes through its
  // windowHandle(), which is null until a native window exists. WindowsFixture shows the form in
  // StartWindows.
  explicit TopmostProbe(QWidget* window) : window_(window) {}
  // One element per message, in the order of Entries(), as both overrides record the flag before
  // passing the message on.
  std::vector<bool> onTop;
  void MessageBox(const std::string& text, const std::string& caption) override {
    Record();
    RecordingMessages::MessageBox(text, caption);
  }
  void ShowMessage(const std::string& text) override {
    Record();
    RecordingMessages::ShowMessage(text);
  }

 private:
  void Record() {
    onTop.push_back(window_->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
  }
  QWidget* window_;
};

// Plays a drag and drop by sending both events straight to the target. sendEvent returns only
// after the event is handled, so the mime data can live on this stack, and any message box the
// drop raises is over by the time this returns.
void Drop(QWidget* target, const QStringList& paths) {
  QMimeData data;
  QList<QUrl> urls;
  for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
  data.setUrls(urls);
  const QPointF at(300, 200);
  QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  // In a real drag, Qt delivers the drop only to a widget that accepted the enter event. On
  // failure QVERIFY leaves just this helper: the drop is not sent and the test is marked failed,
  // but the calling function runs on.
  QVERIFY(enter.isAccepted());
  QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
}

}  // namespace

// QtTest runs init and cleanup around each test function and also around each data row, so every
// case begins with newly made windows and an empty folder. That is why rowTexts can read Row(0)
// each time.
class MainFormTest : public QObject, test::WindowsFixture {
  Q_OBJECT

  // Clicks a row the way a user does (Ctrl adds to the selection).
  void ClickRow(int row, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTreeWidgetItem* item = form->ListView1->topLevelItem(row);
    // visualItemRect is in viewport coordinates, so the click goes to the viewport and not to the
    // list widget itself. The row has to be scrolled into view for the point to hit it.
    const QPoint at = form->ListView1->visualItemRect(item).center();
    QTest::mouseClick(form->ListView1->viewport(), Qt::LeftButton, modifiers, at);
  }
  // Three files in three folders "a 1", "b 2", "c 3", added in that order.
  QStringList AddThreeFolders() {
    QStringList dirs;
    for (const char* name : {"a 1", "b 2", "c 3"}) {
      QDir(Q(dir->path().string())).mkpath(name);
      const std::string path = *dir / (std::string(name) + "/x.wav");
      // 176400 bytes is one second: 44100 frames of 2 channels with 2 bytes each.
      WriteHeader(path, 2, 44100, 16, 176400);
      // An empty list tells the caller that a file was refused.
      if (!form->AddWaveFile(Q(path))) return {};
      // The slash is part of the expected text: both a row's Directory and the folder panel end
      // with it.
      dirs << Q(*dir / name) + "/";
    }
    // AddWaveFile leaves the status bar as it was, so the panels would still show the old count
    // and folder without this call.
    form->RefreshStatusBar();
    return dirs;
  }
  // Finds the label by its object name, because a test needs to write into the panel and PanelText
  // only gives its text. It is the label behind PanelText(2).
  QLabel* Panel2() { return form->findChild<QLabel*>("StatusPanel2"); }

 private slots:
  void init() { QVERIFY(StartWindows()); }
  void cleanup() { StopWindows(); }

  void rowTexts_data() {
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("bits");
    QTest::addColumn<uint>("dataSize");
    QTest::addColumn<QStringList>("texts");  // Sample rate, Channels, Size, Time
    // The size shown counts the 44 header bytes as well as the samples and is rounded down to
    // whole kB, but never below 1: here 44 bytes give "1 kB" and not "0 kB".
    QTest::newRow("empty data") << 1 << 8000 << 8 << 0u
                                << QStringList{"8000Hz", "Mono", "1 kB", "00:00"};
    QTest::newRow("2047 bytes") << 1 << 8000 << 8 << 2003u
                                << QStringList{"8000Hz", "Mono", "1 kB", "00:00"};
    // 2004 + 44 = 2048 bytes, the first size to show 2 kB; one byte less, in the row above, still
    // shows 1.
    QTest::newRow("2048 bytes") << 1 << 8000 << 8 << 2004u
                                << QStringList{"8000Hz", "Mono", "2 kB", "00:00"};
    // 1048576 / 176400 bytes a second is 5.94 s, shown as 00:05: the time is cut to whole seconds,
    // not rounded.
    QTest::newRow("1 MiB of data")
        << 2 << 44100 << 16 << 1048576u << QStringList{"44100Hz", "Stereo", "1024 kB", "00:05"};
    QTest::newRow("59 s") << 1 << 8000 << 8 << 472000u
                          << QStringList{"8000Hz", "Mono", "460 kB", "00:59"};
    QTest::newRow("60 s") << 1 << 8000 << 8 << 480000u
                          << QStringList{"8000Hz", "Mono", "468 kB", "01:00"};
    QTest::newRow("65 s") << 1 << 8000 << 8 << 520000u
                          << QStringList{"8000Hz", "Mono", "507 kB", "01:05"};
    QTest::newRow("59:59") << 1 << 8000 << 8 << 28792000u
                           << QStringList{"8000Hz", "Mono", "28117 kB", "59:59"};
    // 28800000 / 8000 = 3600 s. From here on an hours field appears, without a leading zero, while
    // minutes and seconds keep two digits.
    QTest::newRow("one hour") << 1 << 8000 << 8 << 28800000u
                              << QStringList{"8000Hz", "Mono", "28125 kB", "1:00:00"};
    QTest::newRow("3725 s") << 1 << 8000 << 8 << 29800000u
                            << QStringList{"8000Hz", "Mono", "29101 kB", "1:02:05"};
    QTest::newRow("ten hours") << 1 << 8000 << 8 << 288000000u
                               << QStringList{"8000Hz", "Mono", "281250 kB", "10:00:00"};
    QTest::newRow("two channels") << 2 << 8000 << 8 << 16000u
                                  << QStringList{"8000Hz", "Stereo", "15 kB", "00:01"};
    // Any count above one reads "Stereo". The time still uses the real count: 8000 x 6 x 2 = 96000
    // bytes a second, so one second.
    QTest::newRow("six channels") << 6 << 8000 << 16 << 96000u
                                  << QStringList{"8000Hz", "Stereo", "93 kB", "00:01"};
  }
  void rowTexts() {
    QFETCH(int, channels);
    QFETCH(int, rate);
    QFETCH(int, bits);
    QFETCH(uint, dataSize);
    QFETCH(QStringList, texts);
    const std::string path = *dir / "tone.wav";
    WriteHeader(path, channels, rate, bits, dataSize);
    QVERIFY(form->AddWaveFile(Q(path)));
    const FileListEntry row = form->Row(0);
    QCOMPARE(Q(row.Name), QString("tone.wav"));
    QCOMPARE(Q(row.SampleRate), texts[0]);
    QCOMPARE(Q(row.Channels), texts[1]);
    QCOMPARE(Q(row.Size), texts[2]);
    QCOMPARE(Q(row.Time), texts[3]);
    QVERIFY(messages.Entries().empty());
  }

  void awkwardNamesAreKeptWholeAndTheSameFileTwiceGivesTwoRows() {
    QDir(Q(dir->path().string())).mkpath("my müsic");
    const QStringList names = {"-lead dash.wav", "it's \"quoted\".wav", "Ünïcödé ♪ take.one.wav"};
    for (const QString& name : names) {
      // encodeName turns the name into the file system's bytes, the reverse of the decodeName in
      // Q, so the path survives the trip through std::string.
      const std::string path = *dir / ("my müsic/" + QFile::encodeName(name).toStdString());
      WriteHeader(path, 2, 44100, 16, 176400);
      QVERIFY(form->AddWaveFile(Q(path)));
    }
    // The same path as the first row: a duplicate is neither refused nor merged. It becomes row 3,
    // which names[i % 3] below maps back to names[0].
    QVERIFY(form->AddWaveFile(Q(*dir / "my müsic/-lead dash.wav")));
    form->RefreshStatusBar();
    QCOMPARE(form->RowCount(), 4);
    QCOMPARE(form->PanelText(0), QString("4 files"));
    const QString folder = Q(*dir / "my müsic") + "/";
    for (int i = 0; i < 4; ++i) {
      QCOMPARE(Q(form->Row(i).Directory), folder);
      QCOMPARE(Q(form->Row(i).Name), names[i % 3]);
      QVERIFY(QFile::exists(Q(form->Row(i).Directory + form->Row(i).Name)));
      QVERIFY(!form->ListView1->topLevelItem(i)->icon(0).isNull());
    }
  }

  void removeDeletesSelectedRowsAndKeepsTheOrder() {
    const QStringList dirs = AddThreeFolders();
    QCOMPARE(dirs.size(), 3);
    ClickRow(0);
    ClickRow(1, Qt::ControlModifier);
    // Two neighbouring rows are selected on purpose. Code that deleted index 0 and then index 1
    // would take "a 1" and "c 3", because the rows move up after the first deletion; the check for
    // dirs[2] catches that.
    form->SpeedButtonRemove->click();
    QCOMPARE(form->RowCount(), 1);
    QCOMPARE(Q(form->Row(0).Directory), dirs[2]);
    QCOMPARE(form->PanelText(0), QString("1 files"));
    QCOMPARE(form->PanelText(2), dirs[2]);

    // One row is left from above, so the list now holds four, and selectAll must cover the old row
    // as well as the new ones.
    QVERIFY(AddThreeFolders().size() == 3);
    form->ListView1->selectAll();
    form->SpeedButtonRemove->click();
    QCOMPARE(form->RowCount(), 0);
    QCOMPARE(form->PanelText(0), QString("0 files"));
    QCOMPARE(form->PanelText(2), QString());
  }

  void folderPanelFollowsTheFirstSelectedRowElseTheFirstRow() {
    const QStringList dirs = AddThreeFolders();
    QCOMPARE(form->PanelText(2), dirs[0]);
    ClickRow(2);
    QCOMPARE(form->PanelText(2), dirs[2]);
    ClickRow(0, Qt::ControlModifier);  // rows 1 and 3 selected: the first in list order wins
    QCOMPARE(form->PanelText(2), dirs[0]);
    // Ctrl on a row that is already selected takes it out of the selection, so these two clicks
    // undo the two above.
    ClickRow(0, Qt::ControlModifier);
    ClickRow(2, Qt::ControlModifier);  // nothing selected
    QVERIFY(form->ListView1->selectedItems().isEmpty());
    QCOMPARE(form->PanelText(2), dirs[0]);
    form->SpeedButtonClear->click();
    QCOMPARE(form->RowCount(), 0);
    QCOMPARE(form->PanelText(0), QString("0 files"));
    QCOMPARE(form->PanelText(2), QString());
  }

  void customFolderModeLeavesTheFolderPanelAlone() {
    // Set before any file is added, since AddThreeFolders refreshes the status bar and would
    // otherwise put the first row's folder in the panel.
    forms->OptionsForm->Settings.CustomDir = true;
    Panel2()->setText("/out/");
    const QStringList dirs = AddThreeFolders();
    ClickRow(1);
    form->SpeedButtonRemove->click();
    // In the normal mode clearing the list empties the folder panel; here the text must outlast
    // adding, selecting, removing and clearing.
    form->SpeedButtonClear->click();
    QCOMPARE(form->PanelText(0), QString("0 files"));
    QCOMPARE(form->PanelText(2), QString("/out/"));
  }

  void addReportsARejectedFileTwiceAndGoesOn() {
    const std::string good = *dir / "good.wav", text = *dir / "notes.wav";
    WriteHeader(good, 1, 22050, 16, 44100);
    QFile f(Q(text));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("hello");
    f.close();

    // A cancelled dialog changes nothing, not even the status bar.
    const QString before = form->PanelText(0);
    // Added directly, so the list has one row while the panel still shows the old count. A status
    // bar refresh by the cancelled dialog would therefore be visible.
    QVERIFY(form->AddWaveFile(Q(good)));
    form->ChooseFiles = [] { return QStringList{}; };
    form->SpeedButtonAdd->click();
    QCOMPARE(form->PanelText(0), before);
    // Guards the comparison above: had the panel read "1 files" from the start, a refresh would
    // have gone unnoticed.
    QVERIFY(before != "1 files");

    form->ChooseFiles = [&] { return QStringList{Q(good), Q(text), Q(good)}; };
    form->SpeedButtonAdd->click();
    // The row added directly plus the good file chosen twice; the rejected one between them does
    // not stop the second.
    QCOMPARE(form->RowCount(), 3);
    QCOMPARE(form->PanelText(0), QString("3 files"));
    // The Add button gives two messages for one bad file, the reader's box and then its own plain
    // one. A drop gives only the reader's.
    const std::vector<Entry> expected = {
        {Kind::Box, "ERROR", "This is not a valid Wave file."},
        {Kind::Plain, ApplicationTitle(), "Not a supported wave file."}};
    QCOMPARE(messages.Entries(), expected);
  }

  void dropAddsWhatTheReaderAcceptsWhileTheWindowIsOnTop() {
    TopmostProbe probe(form);
    // Takes over from the fixture's recorder. Declared after probe, so it is destroyed first and
    // the probe outlives its use as the message service.
    ScopedMessageService scoped(probe);
    const std::string first = *dir / "one.wav", second = *dir / "two.mp3", third = *dir / "three";
    WriteHeader(first, 2, 44100, 16, 176400);
    test::RiffBuilder().Raw("ID3 not a wave file at all").Save(second);
    WriteHeader(third, 1, 8000, 8, 8000);  // any extension is tried
    Drop(form, {Q(first), Q(second), Q(third)});

    QCOMPARE(form->RowCount(), 2);
    QCOMPARE(Q(form->Row(0).Name), QString("one.wav"));
    QCOMPARE(Q(form->Row(1).Name), QString("three"));
    QCOMPARE(form->PanelText(0), QString("2 files"));
    const std::vector<Entry> expected = {{Kind::Box, "ERROR", "This is not a valid Wave file."}};
    QCOMPARE(probe.Entries(), expected);
    QCOMPARE(probe.onTop, std::vector<bool>{true});
    // The window is on top only while the drop is handled; the flag must be gone afterwards.
    QVERIFY(!form->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
  }

  // Each file that cannot be opened gets a box of its own that names it.
  void droppedFolderCannotBeOpened() {
    QDir(Q(dir->path().string())).mkpath("folder.wav");
    Drop(form, {Q(*dir / "folder.wav"), Q(*dir / "missing.wav")});
    QCOMPARE(form->RowCount(), 0);
    // The / binds tighter than the +, so the path is joined first and then appended to the text.
    const std::vector<Entry> expected = {
        {Kind::Plain, ApplicationTitle(), "Cannot open the file!\n" + *dir / "folder.wav"},
        {Kind::Plain, ApplicationTitle(), "Cannot open the file!\n" + *dir / "missing.wav"}};
    QCOMPARE(messages.Entries(), expected);
    QCOMPARE(form->PanelText(0), QString("0 files"));
  }

  // A box that a drop brings up belongs to the main window, which stands on top meanwhile, and
  // takes the focus: a box of its own could open behind the window and seem to freeze it.
  void dropBoxStandsOverTheWindowAndTakesTheFocus() {
    // Real boxes instead of recorded ones: each is modal, so Drop below does not return until
    // something closes it.
    QtMessages boxes;
    ScopedMessageService scoped(boxes);
    const std::string bad = *dir / "bad.wav";
    test::RiffBuilder().Raw("RIFF junk").Save(bad);
    QWidget* owner = nullptr;
    bool active = false;
    int waits = 0;
    QTimer user;
    // Plays the user from inside the box's own modal loop, the only code of this test that runs
    // while Drop is blocked. Waiting for focus is limited to 49 ticks of 20 ms, about a second;
    // the next tick goes on regardless, so a box that never gets the focus fails the check on
    // active and does not hang the test.
    connect(&user, &QTimer::timeout, this, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      // The box asks for the focus once shown; the window system may take a moment to give it.
      if (!box->isActiveWindow() && ++waits < 50) return;
      // Both values are read before the click, because the box need not exist once it has been
      // closed.
      owner = box->parentWidget();
      active = box->isActiveWindow();
      box->button(QMessageBox::Ok)->click();
    });
    // Has to start before the drop, which blocks as soon as the box opens.
    user.start(20);
    Drop(form, {Q(bad)});
    QCOMPARE(owner, static_cast<QWidget*>(form));
    QVERIFY(active);
  }

  void windowLiesWhollyOnItsScreen_data() {
    QTest::addColumn<QRect>("area");
    QTest::addColumn<QMargins>("frame");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QPoint>("at");
    // The same size that the test passes to PlaceWindow; the wanted place there is (291, 227).
    // Margins are given as left, top, right, bottom.
    const QSize classic(633, 389);
    QTest::newRow("the classic place fits")
        << QRect(0, 0, 1600, 1000) << QMargins(1, 20, 1, 1) << classic << QPoint(291, 227);
    // With its frame the window is 633 x 399, and 291 + 633 = 924 passes the right edge at 800. It
    // is centred instead: (800 - 633) / 2 = 83 and (500 - 399) / 2 = 50, both rounded down.
    QTest::newRow("1600x1000 at scale 2")
        << QRect(0, 0, 800, 500) << QMargins(0, 10, 0, 0) << classic << QPoint(83, 50);
    // Centring is within the area, so its origin counts: 40 + (560 - 410) / 2 = 115.
    QTest::newRow("a panel above, too narrow")
        << QRect(0, 40, 800, 560) << QMargins(1, 20, 1, 1) << classic << QPoint(82, 115);
    // Only the horizontal place is off this screen, yet both axes are centred: 1600 + (1024 - 635)
    // / 2 = 1794, and 179 rather than 227.
    QTest::newRow("a screen right of another")
        << QRect(1600, 0, 1024, 768) << QMargins(1, 20, 1, 1) << classic << QPoint(1794, 179);
    // Too small even for a centred window, so the size shrinks to the area less the frame: 512 - 2
    // = 510 and 384 - 11 = 373, placed at the area's corner.
    QTest::newRow("a screen smaller than the window")
        << QRect(0, 0, 512, 384) << QMargins(1, 10, 1, 1) << QSize(510, 373) << QPoint(0, 0);
  }
  void windowLiesWhollyOnItsScreen() {
    QFETCH(QRect, area);
    QFETCH(QMargins, frame);
    QFETCH(QSize, size);
    QFETCH(QPoint, at);
    const WindowPlace place = PlaceWindow(area, QSize(633, 389), frame, QPoint(291, 227));
    QCOMPARE(place.size, size);
    QCOMPARE(place.framePos, at);
    // framePos is the corner of the frame while size is the inside of the window, so the margins
    // are added back before testing that the whole lies in the area.
    QVERIFY(area.contains(QRect(place.framePos, place.size.grownBy(frame))));
  }
};

QTEST_MAIN(MainFormTest)
#include "MainFormTest.moc"
