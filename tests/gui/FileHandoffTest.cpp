// Files given to the application: on its command line ("Open with" in a file manager), and handed
// from a later start to the instance already running.
#include <QCoreApplication>
#include <QDir>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include <atomic>
#include <fstream>
#include <thread>

#include "GuiTestSupport.h"
#include "gui/FileHandoff.h"
#include "platform/SingleInstance.h"

using namespace sonnetrix;
using namespace sonnetrix::test;
using Entry = RecordingMessages::Entry;
using Kind = RecordingMessages::Kind;

class FileHandoffTest : public QObject, WindowsFixture {
  Q_OBJECT

  QTemporaryDir runtime;
  QByteArray savedRuntime;

 private slots:
  void initTestCase() {
    // A run-time folder of our own: its lock and socket are this test's only.
    QVERIFY(QFile::setPermissions(runtime.path(),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
  }
  void cleanupTestCase() { qputenv("XDG_RUNTIME_DIR", savedRuntime); }
  void init() { QVERIFY(StartWindows()); }
  void cleanup() { StopWindows(); }

  void fileArgumentsAreAbsolutePathsWithoutOptions() {
    const std::string cwd = QDir::currentPath().toStdString();
    std::vector<std::string> args = {
        "Sonnetrix",      "a.wav",    "-platform", "offscreen", "-style=fusion", "",
        "/music/b c.wav", "-reverse", "--",        "-x.wav",    "sub/../d.wav"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    const std::vector<std::string> expected = {cwd + "/a.wav", "/music/b c.wav", cwd + "/-x.wav",
                                               cwd + "/sub/../d.wav"};
    QCOMPARE(FileArguments(int(argv.size()), argv.data()), expected);
    char* none[] = {args[0].data()};
    QVERIFY(FileArguments(1, none).empty());
  }

  // As a drop: two good files give two rows in order, the bad one only the reader's message.
  void filesAreQueuedAsIfDropped() {
    WriteToneWav(*dir / "one.wav", 44100, 2, 16, 0.5);
    std::ofstream(*dir / "notes.txt") << "not a wave file";
    WriteToneWav(*dir / "two.wav", 22050, 1, 16, 0.5);
    FileQueue queue(*form);
    queue.Open({Q(*dir / "one.wav"), Q(*dir / "notes.txt"), Q(*dir / "two.wav")});
    QCOMPARE(form->RowCount(), 2);
    QCOMPARE(form->Row(0).Name, std::string("one.wav"));
    QCOMPARE(form->Row(1).Name, std::string("two.wav"));
    QCOMPARE(form->Row(1).Directory, dir->path().string() + "/");
    QCOMPARE(messages.Entries(),
             (std::vector<Entry>{{Kind::Box, "ERROR", "This is not a valid Wave file."}}));
    QCOMPARE(form->PanelText(0), QString("2 files"));
  }

  // The real application started while this process holds the lock and listens, as the running
  // instance does: its files arrive here, it ends with 0 and never makes a window.
  void aSecondStartHandsItsFilesToTheRunningInstance() {
    const SingleInstanceLock lock("KorvaneSonnetrix");
    QVERIFY(lock.Acquired());
    FileQueue queue(*form);
    FileHandoffServer server;
    QVERIFY(server.Listening());
    connect(&server, &FileHandoffServer::FilesReceived, &queue, &FileQueue::Open);

    WriteToneWav(*dir / "one.wav", 44100, 2, 16, 0.5);
    std::filesystem::create_directory(dir->path() / "sub");
    WriteToneWav(*dir / "sub/two.wav", 8000, 1, 8, 0.5);
    std::ofstream(*dir / "bad.wav") << "RIFF";

    QProcess second;
    second.setWorkingDirectory(Q(dir->path().string()));
    // No display at all: the second start must not need one.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("QT_QPA_PLATFORM");
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    second.setProcessEnvironment(env);
    second.start(QCoreApplication::applicationDirPath() + "/Sonnetrix",
                 {"one.wav", "bad.wav", "sub/two.wav"});
    QVERIFY(second.waitForStarted());
    // The handoff completes in this event loop, so wait here rather than in waitForFinished.
    QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 15000);
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(form->RowCount(), 2);
    QCOMPARE(form->Row(0).Directory + form->Row(0).Name, *dir / "one.wav");
    QCOMPARE(form->Row(1).Directory + form->Row(1).Name, *dir / "sub/two.wav");
    QCOMPARE(messages.Entries().size(), std::size_t(1));  // the reader's for bad.wav

    // Without files a second start stays silent and hands nothing over.
    QProcess third;
    third.start(QCoreApplication::applicationDirPath() + "/Sonnetrix", {});
    QVERIFY(third.waitForFinished(10000));
    QCOMPARE(third.exitCode(), 0);
    QTest::qWait(200);
    QCOMPARE(form->RowCount(), 2);
  }

  void handingOverFailsWhenNobodyListens() {
    const QString path = QDir(runtime.path()).filePath("nobody");
    QVERIFY(!HandFilesOver({"/a.wav"}, path, 300));
  }

  // A client that never finishes its list is dropped; one that sends too much is cut off. The
  // server goes on serving others.
  void brokenClientsDoNotStopTheServer() {
    const QString path = QDir(runtime.path()).filePath("handoff-test");
    FileHandoffServer server(path);
    QVERIFY(server.Listening());
    QStringList received;
    connect(&server, &FileHandoffServer::FilesReceived, this,
            [&](const QStringList& paths) { received += paths; });
    QLocalSocket flood;
    flood.connectToServer(path);
    QVERIFY(flood.waitForConnected(1000));
    const QByteArray block(1 << 20, 'x');
    for (int i = 0; i < 17 && flood.state() == QLocalSocket::ConnectedState; ++i) {
      flood.write(block);
      while (flood.bytesToWrite() > 0 && flood.state() == QLocalSocket::ConnectedState) {
        QCoreApplication::processEvents();
        flood.waitForBytesWritten(10);
      }
    }
    QTRY_COMPARE(flood.state(), QLocalSocket::UnconnectedState);

    // The sender blocks; the server needs this loop, so the sender runs on a thread.
    std::atomic<bool> done = false;
    std::thread sender([&] { done = HandFilesOver({"/m/a.wav", "/m/b.wav"}, path, 5000); });
    QTRY_COMPARE(received, (QStringList{"/m/a.wav", "/m/b.wav"}));
    sender.join();
    QVERIFY(done);
  }
};

QTEST_MAIN(FileHandoffTest)
#include "FileHandoffTest.moc"
