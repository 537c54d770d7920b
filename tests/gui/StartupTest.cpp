// Start-up: the five windows, the single-instance lock, and the desktop message service.
#include <QAbstractButton>
#include <QDialog>
#include <QDir>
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
#include <thread>

#include "gui/Forms.h"
#include "gui/MainForm.h"
#include "gui/QtMessages.h"
#include "gui/dialogs/About.h"
#include "gui/dialogs/Complete.h"
#include "gui/dialogs/Options.h"
#include "gui/dialogs/Process.h"
#include "platform/SingleInstance.h"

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

  // A runtime folder others can write to is not trusted: the lock falls back to
  // /tmp/sonnetrix-<uid>, the user's real one. So the case runs in a child of its own with a
  // private /tmp (a mount namespace of its own), and only there.
  void lockIsHeldPerNameAndNeverInAFolderOthersCanWrite() {
    if (qEnvironmentVariableIsEmpty("SONNETRIX_PRIVATE_TMP")) {
      QProcess child;
      child.start("unshare", {"--mount", "--propagation", "private", "sh", "-c",
                              "mount -t tmpfs sonnetrix-test /tmp || exit 77; "
                              "SONNETRIX_PRIVATE_TMP=1 exec \"$0\" \"$1\"",
                              QCoreApplication::applicationFilePath(),
                              "lockIsHeldPerNameAndNeverInAFolderOthersCanWrite"});
      QVERIFY2(child.waitForFinished(60000), qPrintable(child.errorString()));
      const QByteArray output = child.readAllStandardOutput() + child.readAllStandardError();
      if (child.exitStatus() != QProcess::NormalExit || child.exitCode() == 77 ||
          output.startsWith("unshare:")) {
        QSKIP("needs a mount namespace of its own (unshare as root)");
      }
      QVERIFY2(child.exitCode() == 0, output.constData());
      return;
    }
    QTemporaryDir shared;
    QVERIFY(QFile::setPermissions(shared.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                     QFile::ExeOwner | QFile::ReadOther |
                                                     QFile::WriteOther | QFile::ExeOther));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(shared.path()));
    const std::string name = "SonnetrixGuiTest";
    const QString fallback =
        QString("/tmp/sonnetrix-%1/%2.lock").arg(geteuid()).arg(QString::fromStdString(name));
    {
      SingleInstanceLock first(name);
      QVERIFY(first.Acquired());
      QVERIFY(QDir(shared.path()).isEmpty());  // a folder others write to is not trusted
      QVERIFY(LockHeld(fallback));
      SingleInstanceLock second(name);
      QVERIFY(!second.Acquired());
    }
    QVERIFY(!LockHeld(fallback));
    SingleInstanceLock again(name);
    QVERIFY(again.Acquired());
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
