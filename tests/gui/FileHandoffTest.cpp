// Files given to the application: on its command line ("Open with" in a file manager), and handed
// from a later start to the instance already running.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest>

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cmath>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "GuiTestSupport.h"
#include "gui/FileHandoff.h"
#include "gui/dialogs/Complete.h"
#include "gui/support/GuiSupport.h"
#include "platform/SingleInstance.h"
#include "support/Decode.h"

using namespace sonnetrix;
using namespace sonnetrix::test;
using Entry = RecordingMessages::Entry;
using Kind = RecordingMessages::Kind;

namespace {

// A one-second MP3 of a tone, as a player decodes it.
void VerifyTone(const std::string& path, int rate, int channels, double tone) {
  const DecodedAudio audio = DecodeFile(path);
  QVERIFY2(audio.ok, audio.error.c_str());
  QCOMPARE(QString::fromStdString(audio.codec), QString("mp3"));
  QCOMPARE(audio.sampleRate, rate);
  QCOMPARE(audio.channels, channels);
  QVERIFY(std::abs(audio.decodedSeconds() - 1.0) < 0.2);
  QVERIFY(std::abs(DominantFrequency(audio.planes[0], rate) - tone) < 5);
  QVERIFY(std::abs(Rms(audio.planes[0]) - 0.5 / std::sqrt(2.0)) < 0.05);
}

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

  // Clients that leave their lists unfinished cannot make the server hold more than its caps:
  // connections beyond the cap are dropped at once, and so is each one whose bytes take the total
  // beyond its limit. Once they are gone, a real list still arrives.
  void unfinishedListsHoldBoundedMemory() {
    const QString path = QDir(runtime.path()).filePath("handoff-caps");
    FileHandoffServer server(path);
    QVERIFY(server.Listening());
    QStringList received;
    connect(&server, &FileHandoffServer::FilesReceived, this,
            [&](const QStringList& paths) { received += paths; });
    std::vector<std::unique_ptr<QLocalSocket>> hogs;
    const QByteArray unfinished(900 * 1024, 'x');  // under a list's limit, and never ended
    qint64 mostHeld = 0;
    int mostConnections = 0;
    const auto watch = [&] {
      mostHeld = std::max(mostHeld, server.HeldBytes());
      mostConnections = std::max(mostConnections, server.Connections());
    };
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, this, watch);
    sampler.start(1);
    for (int i = 0; i < 20; ++i) {
      hogs.push_back(std::make_unique<QLocalSocket>());
      hogs.back()->connectToServer(path);
      QVERIFY(hogs.back()->waitForConnected(1000));
      hogs.back()->write(unfinished);
    }
    const auto settled = [&] {
      return std::all_of(hogs.begin(), hogs.end(), [](const auto& hog) {
        return hog->state() != QLocalSocket::ConnectedState || hog->bytesToWrite() == 0;
      });
    };
    QTRY_VERIFY_WITH_TIMEOUT(settled(), 20000);
    QTest::qWait(200);
    watch();
    QVERIFY2(mostHeld <= FileHandoffServer::MaxHeldBytes, qPrintable(QString::number(mostHeld)));
    QVERIFY(mostHeld >= 3 * 1024 * 1024);  // the hogs did get their bytes in
    QVERIFY(mostConnections <= FileHandoffServer::MaxConnections);
    const auto connected = std::count_if(hogs.begin(), hogs.end(), [](const auto& hog) {
      return hog->state() == QLocalSocket::ConnectedState;
    });
    QVERIFY2(connected >= 1 && connected <= 4, qPrintable(QString::number(connected)));

    hogs.clear();
    QTRY_COMPARE(server.Connections(), 0);
    QCOMPARE(server.HeldBytes(), 0);
    std::atomic<bool> done = false;
    std::thread sender([&] { done = HandFilesOver({"/m/a.wav"}, path, 5000); });
    QTRY_COMPARE(received, QStringList{"/m/a.wav"});
    sender.join();
    QVERIFY(done);
  }

  // A list longer than one message may carry goes in parts and arrives whole, in order; sent as
  // one message it is refused.
  void aLongListArrivesWholeInParts() {
    const QString path = QDir(runtime.path()).filePath("handoff-long");
    FileHandoffServer server(path);
    QVERIFY(server.Listening());
    QStringList received;
    connect(&server, &FileHandoffServer::FilesReceived, this,
            [&](const QStringList& paths) { received += paths; });

    QByteArray oneMessage;
    for (int i = 0; i < 5000; ++i) oneMessage += "/m/" + QByteArray::number(i) + ".wav" + '\0';
    oneMessage += '\0';
    QLocalSocket raw;
    raw.connectToServer(path);
    QVERIFY(raw.waitForConnected(1000));
    raw.write(oneMessage);
    QTRY_COMPARE(raw.state(), QLocalSocket::UnconnectedState);
    QCOMPARE(raw.readAll(), QByteArray());  // no acknowledgement
    QVERIFY(received.isEmpty());

    std::vector<std::string> paths;
    QStringList expected;
    for (int i = 0; i < 10000; ++i) {
      // Long names too, so both the count and the size of a part count.
      paths.push_back("/m/" + std::string(i % 7 == 0 ? 900 : 10, 'n') + std::to_string(i));
      expected << QString::fromStdString(paths.back());
    }
    std::atomic<bool> done = false;
    std::thread sender([&] { done = HandFilesOver(paths, path, 20000); });
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), expected.size(), 20000);
    sender.join();
    QVERIFY(done);
    QCOMPARE(received, expected);
  }

  // Paths are the file system's bytes: names that are not UTF-8 are queued from the command line
  // and from a later start, and converted under their own names.
  void namesThatAreNotUtf8AreQueuedAndConverted() {
    // The window's text form of a path gives back any bytes.
    for (const std::string bytes :
         {"/m/\xff\xfe.wav", "\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "\xe2\x82",
          "caf\xc3\xa9 \xf0\x9f\x8e\xb5 \xff"})
      QCOMPARE(ToPath(FromPath(bytes)), bytes);
    QCOMPARE(FromPath("caf\xc3\xa9"), QString::fromUtf8("caf\xc3\xa9"));

    const std::filesystem::path folder = dir->path() / "n\xe9w";
    std::filesystem::create_directories(folder / "later");
    const std::string first = (folder / "one\xff.wav").string();
    const std::string second = (folder / "later" / "two\xfe\xff.wav").string();
    WriteToneWav(first, 44100, 2, 16, 1.0, 440.0);
    WriteToneWav(second, 22050, 1, 16, 1.0, 1000.0);

    // The command line, read as start-up reads it.
    FileQueue queue(*form);
    std::string program = "Sonnetrix", arg = first;
    char* argv[] = {program.data(), arg.data()};
    queue.OpenFiles(FileArguments(2, argv));

    // A later start, the real program, given the name's bytes by the shell.
    const SingleInstanceLock lock("KorvaneSonnetrix");
    QVERIFY(lock.Acquired());
    FileHandoffServer server;
    QVERIFY(server.Listening());
    connect(&server, &FileHandoffServer::FilesReceived, &queue, &FileQueue::Open);
    QProcess later;
    later.setWorkingDirectory(Q(dir->path().string()));
    later.start("/bin/sh", {"-c", "exec \"$0\" n*w/later/*.wav",
                            QCoreApplication::applicationDirPath() + "/Sonnetrix"});
    QVERIFY(later.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(later.state(), QProcess::NotRunning, 15000);
    QCOMPARE(later.exitCode(), 0);

    QCOMPARE(form->RowCount(), 2);
    QCOMPARE(form->Row(0).Directory + form->Row(0).Name, first);
    QCOMPARE(form->Row(1).Directory + form->Row(1).Name, second);

    DialogWatcher complete(forms->CompleteForm, true);
    form->SpeedButtonConvert->click();
    QCOMPARE(complete.shows, 1);
    QVERIFY(messages.Entries().empty());
    VerifyTone((folder / "one\xff.mp3").string(), 44100, 2, 440.0);
    VerifyTone((folder / "later" / "two\xfe\xff.mp3").string(), 22050, 1, 1000.0);
  }
};

QTEST_MAIN(FileHandoffTest)
#include "FileHandoffTest.moc"
