// Start-up: the five windows, the single-instance lock, and the desktop message service.
#include <QAbstractButton>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "GuiTestSupport.h"
#include "about/About.h"
#include "app/Forms.h"
#include "app/MainForm.h"
#include "app/QtMessages.h"
#include "conversion/Complete.h"
#include "conversion/Process.h"
#include "platform/SingleInstance.h"
#include "settings/Options.h"

using namespace sonnetrix;

namespace {

// True while some process holds the flock on `path`.
bool LockHeld(const QString& path) {
  const int fd = open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return held;
}

// Records which windows exist at the moment the main window is first shown.
class ShowProbe : public QObject {
 public:
  QStringList dialogsAtShow;
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::Show && dialogsAtShow.isEmpty()) {
      for (QDialog* d : watched->findChildren<QDialog*>(Qt::FindDirectChildrenOnly))
        dialogsAtShow << d->objectName();
    }
    return false;
  }
};

}  // namespace

class StartupTest : public QObject {
  Q_OBJECT

 private slots:
  void fiveWindowsExistInOrderBeforeTheMainWindowShows() {
    Forms forms;
    QCOMPARE(forms.MainForm->objectName(), QString("MainForm"));
    QCOMPARE(forms.MainForm->windowTitle(), QString("Korvane Sonnetrix"));
    ShowProbe probe;
    forms.MainForm->installEventFilter(&probe);
    forms.MainForm->show();
    forms.MainForm->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(forms.MainForm));

    // Qt keeps children in creation order.
    const QStringList expected = {"OptionsForm", "AboutForm", "ProcessForm", "CompleteForm"};
    QCOMPARE(probe.dialogsAtShow, expected);
    for (QDialog* d : forms.MainForm->findChildren<QDialog*>()) QVERIFY(!d->isVisible());
    QCOMPARE(forms.OptionsForm->Settings, ConversionSettings{});

    QCOMPARE(forms.MainForm->RowCount(), 0);
    QCOMPARE(forms.MainForm->PanelText(0), QString("0 files"));
    QCOMPARE(forms.MainForm->PanelText(2), QString());
    QCOMPARE(forms.MainForm->size(), QSize(633, 389));

    // Seven flat picture buttons whose captions fit without being cut short.
    const auto buttons = forms.MainForm->PanelToolbar->findChildren<QToolButton*>();
    QCOMPARE(buttons.size(), 7);
    for (const QToolButton* b : buttons) {
      QVERIFY(!b->icon().pixmap(QSize(32, 32)).isNull());
      QVERIFY(!b->toolTip().isEmpty());
      QVERIFY(b->autoRaise());
      QCOMPARE(b->size(), QSize(49, 65));
      QVERIFY2(b->sizeHint().width() <= 49, qPrintable(b->text()));
    }
    QCOMPARE(forms.MainForm->SpeedButtonConvert->toolTip(), QString("Convert wav files to mp3"));
  }

  // Saved settings apply from start-up, before Options is ever opened: a run uses them and the
  // status bar shows them.
  void savedSettingsApplyFromStartUp() {
    RecordingMessages messages;
    const ScopedMessageService installed(messages);
    test::TempDir dir;
    const std::string ini = dir / "Sonnetrix.ini";
    std::ofstream(ini) << "[General]\nOutputFormat=3\nCustomDir=1\nOutputDir="
                       << dir.path().string() << "/out/\n[OGG]\nQuality=7\n";
    std::filesystem::create_directory(dir / "out");
    Forms forms;
    forms.OptionsForm->IniPath = ini;
    forms.MainForm->show();
    forms.OptionsForm->LoadAtStartup();
    QCOMPARE(forms.OptionsForm->Settings.OutputFormat, AudioFormat::OGG);
    QCOMPARE(forms.OptionsForm->Settings.OGGQuality, 7);
    QCOMPARE(forms.MainForm->PanelText(1), QString("Output Format: OGG      Quality: 7  ~200kbps"));
    QCOMPARE(forms.MainForm->PanelText(2), test::Q(dir / "out/"));
    QVERIFY(messages.Entries().empty());

    // Convert without opening Options: the OGG adapter runs, into the saved folder.
    const std::string wav = dir / "tone.wav";
    test::WriteToneWav(wav, 22050, 1, 16, 0.3, 440.0);
    QVERIFY(forms.MainForm->AddWaveFile(test::Q(wav)));
    test::DialogWatcher complete(forms.CompleteForm, true);
    forms.MainForm->SpeedButtonConvert->click();
    QTRY_VERIFY_WITH_TIMEOUT(!forms.MainForm->RunActive(), 30000);
    bool oggAdapter = std::filesystem::exists(dir / "out/tone.ogg");
    for (const auto& e : messages.Entries()) oggAdapter = oggAdapter || e.caption == "vorbis";
    QVERIFY(oggAdapter);
    QVERIFY(!std::filesystem::exists(dir / "out/tone.mp3"));
    QVERIFY(!std::filesystem::exists(dir / "tone.mp3"));
  }

  // A bad value is reported at start-up as on opening; the values read before it stay, and the
  // summary waits for a good load.
  void badValueAtStartUpIsReported() {
    RecordingMessages messages;
    const ScopedMessageService installed(messages);
    test::TempDir dir;
    const std::string ini = dir / "Sonnetrix.ini";
    std::ofstream(ini) << "[General]\nOutputFormat=2\n[MP3]\nBitrate=5\n[WMA]\nBitrate=abc\n";
    Forms forms;
    forms.OptionsForm->IniPath = ini;
    forms.MainForm->show();
    forms.OptionsForm->LoadAtStartup();
    using Kind = RecordingMessages::Kind;
    QCOMPARE(messages.Entries(),
             (std::vector<RecordingMessages::Entry>{
                 {Kind::Exception, ApplicationTitle(), "'abc' is not a valid integer value"}}));
    QCOMPARE(forms.OptionsForm->Settings.OutputFormat, AudioFormat::WMA);
    QCOMPARE(forms.OptionsForm->Settings.MP3Bitrate, 5);
    QCOMPARE(forms.OptionsForm->Settings.WMABitrate, 3);
    QCOMPARE(forms.MainForm->PanelText(1), QString());
  }

  void secondInstanceLeavesSilentlyAndACrashedOneBlocksNothing() {
    QTemporaryDir runtime;  // created 0700, as a runtime folder must be
    QVERIFY(runtime.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    const QString app = QCoreApplication::applicationDirPath() + "/Sonnetrix";
    const QString lockFile = runtime.path() + "/KorvaneSonnetrix.lock";
    auto start = [&](QProcess& p) {
      p.setProcessEnvironment(env);
      p.start(app, {});
      QVERIFY2(p.waitForStarted(10000), qPrintable(p.errorString()));
    };

    QProcess first;
    start(first);
    QTRY_VERIFY_WITH_TIMEOUT(LockHeld(lockFile), 20000);

    QProcess second;
    start(second);
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    // It left before creating the application object: nothing at all was said.
    QCOMPARE(second.readAllStandardError(), QByteArray());
    QCOMPARE(first.state(), QProcess::Running);

    first.kill();  // a crash: no clean-up runs
    QVERIFY(first.waitForFinished(10000));

    QProcess third;
    start(third);
    QTRY_VERIFY_WITH_TIMEOUT(LockHeld(lockFile), 20000);
    QTest::qWait(200);
    QCOMPARE(third.state(), QProcess::Running);
    third.kill();
    QVERIFY(third.waitForFinished(10000));
  }

  void lockIsHeldPerNameAndNeverInAFolderOthersCanWrite() {
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    QTemporaryDir shared;
    QVERIFY(QFile::setPermissions(shared.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                     QFile::ExeOwner | QFile::ReadOther |
                                                     QFile::WriteOther | QFile::ExeOther));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(shared.path()));
    const std::string name = "SonnetrixGuiTest-" + std::to_string(getpid());
    {
      SingleInstanceLock first(name);
      QVERIFY(first.Acquired());
      QVERIFY(QDir(shared.path()).isEmpty());  // a folder others write to is not trusted
      SingleInstanceLock second(name);
      QVERIFY(!second.Acquired());
    }
    SingleInstanceLock again(name);
    QVERIFY(again.Acquired());
    qputenv("XDG_RUNTIME_DIR", saved);
  }

  void messageFromAWorkerThreadBlocksItUntilDismissed() {
    QtMessages messages;
    std::atomic<bool> returned{false};
    std::thread worker([&] {
      messages.MessageBox("Could not open '/a b/c.wav'", "Error");
      returned = true;
    });
    // The box runs its own modal loop inside whatever loop the GUI thread is in, so the user is
    // played by a timer that fires inside that loop.
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::Critical;
    bool returnedWhileShown = true;
    QTimer user;
    connect(&user, &QTimer::timeout, this, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      user.stop();
      title = box->windowTitle();
      text = box->text();
      icon = box->icon();
      QTest::qWait(100);
      returnedWhileShown = returned;
      box->button(QMessageBox::Ok)->click();
    });
    user.start(10);
    QTRY_VERIFY_WITH_TIMEOUT(returned, 20000);
    QCOMPARE(title, QString("Error"));
    QCOMPARE(text, QString("Could not open '/a b/c.wav'"));
    QCOMPARE(icon, QMessageBox::NoIcon);
    QVERIFY(!returnedWhileShown);  // the worker waited for the user
    worker.join();
    QVERIFY(returned);
  }
};

QTEST_MAIN(StartupTest)
#include "StartupTest.moc"
