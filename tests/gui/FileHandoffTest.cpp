// Files given to the application: on its command line ("Open with" in a file manager), and handed
// from a later start to the instance already running.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "GuiTestSupport.h"
#include "app/FileHandoff.h"
#include "platform/SingleInstance.h"

using namespace sonnetrix;
using namespace sonnetrix::test;
using Entry = RecordingMessages::Entry;
using Kind = RecordingMessages::Kind;

namespace {

// A child process, as user `uid` unless that is ours, that hands `path` to the server at `socket`.
// Exit status: 0 the list was confirmed, 1 connected but not confirmed, 2 could not connect,
// 3 could not become `uid`.
pid_t HandOverAs(uid_t uid, const std::string& socket, const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  const std::string message = path + std::string(2, '\0');
  // Only system calls after the fork: the child of a threaded process must not allocate.
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (uid != geteuid() && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                           setresuid(uid, uid, uid) != 0))
    _exit(3);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    _exit(2);
  if (::write(fd, message.data(), message.size()) != static_cast<ssize_t>(message.size())) _exit(1);
  char ack = 0;
  _exit(::read(fd, &ack, 1) == 1 && ack == '\x06' ? 0 : 1);
}

}  // namespace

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

  // A process of another user reaches the socket (made reachable for the test: the real one sits
  // in a private folder) but its list is refused; one of this user, at the same socket, gets in.
  void serverRefusesAPeerOfAnotherUser() {
    if (geteuid() != 0) QSKIP("needs root to start a process as another user");
    constexpr uid_t kNobody = 65534;
    std::filesystem::permissions(dir->path(), std::filesystem::perms(0755));
    const std::string socket = *dir / "handoff";
    FileHandoffServer server(Q(socket));
    QVERIFY(server.Listening());
    std::filesystem::permissions(socket, std::filesystem::perms::all);
    QStringList received;
    connect(&server, &FileHandoffServer::FilesReceived, this,
            [&](const QStringList& paths) { received += paths; });

    // The child's exit status; the server answers from the event loop run meanwhile.
    const auto exitStatus = [](pid_t pid) {
      int status = 0;
      QDeadlineTimer deadline(10000);
      while (waitpid(pid, &status, WNOHANG) != pid) {
        if (deadline.hasExpired()) {
          kill(pid, SIGKILL);
          waitpid(pid, &status, 0);
          return -1;
        }
        QTest::qWait(10);
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    const int other = exitStatus(HandOverAs(kNobody, socket, "/other/a.wav"));
    if (other == 2) QSKIP("the temporary folder cannot be reached by another user");
    QCOMPARE(other, 1);
    QCOMPARE(exitStatus(HandOverAs(geteuid(), socket, "/same/b.wav")), 0);
    QTRY_COMPARE(received, QStringList{"/same/b.wav"});
    QTest::qWait(100);
    QCOMPARE(received, QStringList{"/same/b.wav"});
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
