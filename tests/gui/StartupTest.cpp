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
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "GuiTestSupport.h"
#include "gui/Forms.h"
#include "gui/MainForm.h"
#include "gui/QtMessages.h"
#include "gui/dialogs/About.h"
#include "gui/dialogs/Complete.h"
#include "gui/dialogs/Options.h"
#include "gui/dialogs/Process.h"
#include "platform/SingleInstance.h"
#include "support/WavFixture.h"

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

// What stands at the run-time folder's usual name, $TMPDIR/sonnetrix-<uid>, or at
// $XDG_RUNTIME_DIR, before the application starts.
enum class Hostile {
  OtherUsersFolder,
  LinkToOtherUsersFolder,
  LinkToOurFolder,
  FolderOpenToAll,
  RuntimeDirUnderAFile,
  RuntimeDirNotWritable,
  RuntimeDirOfOtherUser,
};

constexpr const char* kNobody[] = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

bool Run(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// `command` run as user nobody.
bool RunAsNobody(const QStringList& command) {
  QStringList args;
  for (std::size_t i = 1; i < std::size(kNobody); ++i) args << kNobody[i];
  return Run(kNobody[0], args + command);
}

QStringList Entries(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden |
                                QDir::System);
}

// Sets environment variables for its lifetime.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::vector<std::pair<const char*, QString>>& values) {
    for (const auto& [name, value] : values) {
      saved_.emplace_back(name, qEnvironmentVariableIsSet(name), qgetenv(name));
      qputenv(name, QFile::encodeName(value));
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, set, value] : saved_) set ? qputenv(name, value) : qunsetenv(name);
  }

 private:
  std::vector<std::tuple<const char*, bool, QByteArray>> saved_;
};

// A place for the real application that touches nothing outside it: a copy of the program (no
// settings file of another test reaches it), and temporary TMPDIR (open to all, as /tmp is),
// XDG_CACHE_HOME and HOME; XDG_RUNTIME_DIR is unset.
class Sandbox {
 public:
  Sandbox() {
    if (!root_.isValid() || chmod(QFile::encodeName(root_.path()).constData(), 0755) != 0) return;
    const QString bin = QCoreApplication::applicationDirPath();
    ready_ = QDir().mkdir(Path("app")) && QDir().mkdir(Path("tmp")) &&
             chmod(QFile::encodeName(Path("tmp")).constData(), 01777) == 0 &&
             QDir().mkdir(Path("home")) && QFile::copy(bin + "/Sonnetrix", Path("app/Sonnetrix")) &&
             QFile::copy(bin + "/lame_enc.so", Path("app/lame_enc.so"));
    env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("XDG_RUNTIME_DIR");
    env.insert("TMPDIR", Path("tmp"));
    env.insert("XDG_CACHE_HOME", Path("cache"));
    env.insert("HOME", Path("home"));
  }
  ~Sandbox() {
    if (!immutable_.isEmpty()) Run("chattr", {"-i", immutable_});
  }

  bool Ready() const { return ready_; }
  bool Unsupported() const { return unsupported_; }
  QString Path(const QString& name) const { return root_.path() + "/" + name; }
  QString Usual() const { return Path("tmp/sonnetrix-") + QString::number(geteuid()); }

  // Puts `kind` in place. Unsupported() tells when this system cannot make a folder unwritable.
  bool Prepare(Hostile kind) {
    const auto theirs = [&](const QString& path) {
      return RunAsNobody({"mkdir", "-m", "700", path});
    };
    switch (kind) {
      case Hostile::OtherUsersFolder:
        return theirs(Usual());
      case Hostile::LinkToOtherUsersFolder:
        return theirs(Path("tmp/theirs")) && QFile::link(Path("tmp/theirs"), Usual());
      case Hostile::LinkToOurFolder:
        return QDir().mkdir(Path("ours")) && QFile::link(Path("ours"), Usual());
      case Hostile::FolderOpenToAll:
        return QDir().mkdir(Usual()) && chmod(QFile::encodeName(Usual()).constData(), 0777) == 0;
      case Hostile::RuntimeDirUnderAFile:
        env.insert("XDG_RUNTIME_DIR", Path("file/run"));
        return QFile(Path("file")).open(QIODevice::WriteOnly) && theirs(Usual());
      case Hostile::RuntimeDirNotWritable:
        env.insert("XDG_RUNTIME_DIR", Path("run"));
        if (!QDir().mkdir(Path("run")) ||
            chmod(QFile::encodeName(Path("run")).constData(), 0700) != 0 || !theirs(Usual()))
          return false;
        if (Run("chattr", {"+i", Path("run")})) immutable_ = Path("run");
        unsupported_ = QFile(Path("run/probe")).open(QIODevice::WriteOnly);
        return true;
      case Hostile::RuntimeDirOfOtherUser:
        env.insert("XDG_RUNTIME_DIR", Path("tmp/run"));
        return theirs(Path("tmp/run")) && theirs(Usual());
    }
    return false;
  }

  // The folder the application uses, with its trailing "/": the recorded one if any, else the
  // usual one.
  QString RuntimeFolder() const {
    QFile record(Path("cache/sonnetrix/runtime-folder"));
    if (record.open(QIODevice::ReadOnly)) {
      const QByteArray text = record.readAll();
      if (text.endsWith('\n')) return QFile::decodeName(text.chopped(1)) + "/";
    }
    return Usual() + "/";
  }

  void Start(QProcess& p, const QStringList& args) {
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(root_.path());
    p.start(Path("app/Sonnetrix"), args);
    QVERIFY2(p.waitForStarted(10000), qPrintable(p.errorString()));
  }

  QProcessEnvironment env;

 private:
  QTemporaryDir root_;
  bool ready_ = false;
  bool unsupported_ = false;
  QString immutable_;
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
    QTemporaryDir shared, tmp, cache;
    QVERIFY(QFile::setPermissions(shared.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                     QFile::ExeOwner | QFile::ReadOther |
                                                     QFile::WriteOther | QFile::ExeOther));
    const ScopedEnv env({{"XDG_RUNTIME_DIR", shared.path()},
                         {"TMPDIR", tmp.path()},
                         {"XDG_CACHE_HOME", cache.path()}});
    const std::string name = "SonnetrixGuiTest-" + std::to_string(getpid());
    const QString lockFile = tmp.path() + "/sonnetrix-" + QString::number(geteuid()) + "/" +
                             QString::fromStdString(name) + ".lock";
    {
      SingleInstanceLock first(name);
      QVERIFY(first.Acquired());
      QVERIFY(QDir(shared.path()).isEmpty());  // a folder others write to is not trusted
      QVERIFY(QFileInfo::exists(lockFile));
      SingleInstanceLock second(name);
      QCOMPARE(second.Status(), SingleInstanceLock::State::HeldElsewhere);
    }
    QVERIFY(!QFileInfo::exists(lockFile));  // the holder takes its file away
    SingleInstanceLock again(name);
    QVERIFY(again.Acquired());
  }

  // Whatever stands at the run-time folder's usual names (another user's folder, a link, a folder
  // open to all, an XDG_RUNTIME_DIR that cannot be written), a start shows its window, a later
  // start hands its files to it and one without files leaves silently. The folder used instead is
  // private and recorded, so every start finds it; the first start leaves it empty on SIGTERM.
  void aRunTimeFolderThatIsNotOursNeverStopsAStart_data() {
    QTest::addColumn<int>("kind");
    QTest::newRow("another user's folder") << int(Hostile::OtherUsersFolder);
    QTest::newRow("link to another user's folder") << int(Hostile::LinkToOtherUsersFolder);
    QTest::newRow("link to a folder of ours") << int(Hostile::LinkToOurFolder);
    QTest::newRow("folder open to all") << int(Hostile::FolderOpenToAll);
    QTest::newRow("XDG_RUNTIME_DIR under a file") << int(Hostile::RuntimeDirUnderAFile);
    QTest::newRow("XDG_RUNTIME_DIR not writable") << int(Hostile::RuntimeDirNotWritable);
    QTest::newRow("XDG_RUNTIME_DIR of another user") << int(Hostile::RuntimeDirOfOtherUser);
  }
  void aRunTimeFolderThatIsNotOursNeverStopsAStart() {
    QFETCH(int, kind);
    Sandbox box;
    QVERIFY(box.Ready());
    QVERIFY(box.Prepare(Hostile(kind)));
    if (box.Unsupported()) QSKIP("no way to make a folder unwritable here");
    test::WriteToneWav(box.Path("a.wav").toStdString(), 8000, 1, 16, 0.2);

    QProcess first;
    box.Start(first, {});
    // The lock and the hand-off socket in the folder that the record (or the usual name) gives.
    QTRY_VERIFY_WITH_TIMEOUT(
        first.state() != QProcess::Running ||
            (LockHeld(box.RuntimeFolder() + "KorvaneSonnetrix.lock") &&
             QFileInfo::exists(box.RuntimeFolder() + "KorvaneSonnetrix.files")),
        20000);
    QCOMPARE(first.state(), QProcess::Running);
    const QString folder = box.RuntimeFolder();
    QVERIFY2(folder.startsWith(box.Path("tmp/sonnetrix-")), qPrintable(folder));
    struct stat st {};
    QCOMPARE(lstat(QFile::encodeName(folder).constData(), &st), 0);
    QVERIFY(S_ISDIR(st.st_mode));
    QCOMPARE(st.st_uid, geteuid());
    QCOMPARE(st.st_mode & 077, 0u);

    QProcess second;  // with a file: handed over at once, well before the 10 s a start waits
    box.Start(second, {box.Path("a.wav")});
    QVERIFY(second.waitForFinished(8000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(second.readAllStandardError(), QByteArray());
    QProcess third;
    box.Start(third, {});
    QVERIFY(third.waitForFinished(8000));
    QCOMPARE(third.exitCode(), 0);
    QCOMPARE(third.readAllStandardError(), QByteArray());
    QCOMPARE(first.state(), QProcess::Running);

    first.terminate();
    QVERIFY(first.waitForFinished(15000));
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.exitCode(), 0);
    QCOMPARE(Entries(folder), QStringList());
  }

  // With no private folder at all (the usual name taken and nowhere to record another), a start
  // still opens its window, and so does a later one with files: nothing is lost, only the
  // hand-off.
  void withNoPrivateFolderEveryStartStillOpensItsWindow() {
    Sandbox box;
    QVERIFY(box.Ready());
    QVERIFY(box.Prepare(Hostile::OtherUsersFolder));
    QVERIFY(QFile(box.Path("file")).open(QIODevice::WriteOnly));
    box.env.insert("XDG_CACHE_HOME", box.Path("file/cache"));
    test::WriteToneWav(box.Path("a.wav").toStdString(), 8000, 1, 16, 0.2);

    QProcess first, second;
    box.Start(first, {});
    box.Start(second, {box.Path("a.wav")});
    QTest::qWait(3000);
    for (QProcess* p : {&first, &second}) {
      QCOMPARE(p->state(), QProcess::Running);
      p->terminate();
      QVERIFY(p->waitForFinished(15000));
      QCOMPARE(p->exitStatus(), QProcess::NormalExit);
      QCOMPARE(p->exitCode(), 0);
    }
  }

  // SIGTERM and SIGHUP close the window as its close button does, also while a message box is
  // up: the process ends with 0, and the banner's movie, the hand-off socket and the lock are gone.
  void terminationSignalsCloseTheWindowAndLeaveNoRunTimeFiles_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("messageBoxUp");
    QTest::newRow("SIGTERM") << SIGTERM << false;
    QTest::newRow("SIGHUP") << SIGHUP << false;
    QTest::newRow("SIGTERM over a message box") << SIGTERM << true;
  }
  void terminationSignalsCloseTheWindowAndLeaveNoRunTimeFiles() {
    QFETCH(int, signal);
    QFETCH(bool, messageBoxUp);
    Sandbox box;
    QVERIFY(box.Ready());
    const QString runtime = box.Path("run");
    QVERIFY(QDir().mkdir(runtime));
    QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    box.env.insert("XDG_RUNTIME_DIR", runtime);
    // Not a wave file: the reader's message box comes up over the window.
    QVERIFY(QFile(box.Path("notes.txt")).open(QIODevice::WriteOnly));

    QProcess app;
    box.Start(app, messageBoxUp ? QStringList{box.Path("notes.txt")} : QStringList{});
    for (const char* name :
         {"/KorvaneSonnetrix.lock", "/KorvaneSonnetrix.files", "/_SonnetrixAd.swf"})
      QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(runtime + name), 20000);
    QTest::qWait(1000);  // the queued files have been read: the box is up
    QCOMPARE(app.state(), QProcess::Running);

    QCOMPARE(kill(pid_t(app.processId()), signal), 0);
    QVERIFY(app.waitForFinished(15000));
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 0);
    QCOMPARE(Entries(runtime), QStringList());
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
