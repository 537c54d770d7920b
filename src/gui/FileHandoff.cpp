#include "gui/FileHandoff.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "gui/MainForm.h"
#include "platform/Paths.h"

namespace sonnetrix {

namespace {

// Qt's own command-line options that take the next argument as their value.
constexpr std::string_view kQtOptionsWithValue[] = {
    "platform",    "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
    "qwindowicon", "qwindowtitle",       "session",       "style",  "stylesheet",
    "display",     "geometry",           "name",          "title"};

bool TakesValue(std::string_view option) {
  option.remove_prefix(option.starts_with("--") ? 2 : 1);
  if (option.find('=') != std::string_view::npos) return false;
  return std::find(std::begin(kQtOptionsWithValue), std::end(kQtOptionsWithValue), option) !=
         std::end(kQtOptionsWithValue);
}

constexpr char kAck = '\x06';
// A list of paths is small; anything larger is not one of ours.
constexpr qint64 kMaxMessage = 16 * 1024 * 1024;
// A client that stops half-way is dropped after this long.
constexpr int kClientTimeoutMs = 10000;

// True when the process at the other end of `socket` runs as this user.
bool SameUser(const QLocalSocket& socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  const auto fd = static_cast<int>(socket.socketDescriptor());
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == geteuid();
}

}  // namespace

std::vector<std::string> FileArguments(int argc, char** argv) {
  std::vector<std::string> files;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && arg.starts_with('-') && arg.size() > 1) {
      if (TakesValue(arg)) ++i;
    } else if (!arg.empty()) {
      std::error_code error;
      const std::filesystem::path absolute = std::filesystem::absolute(arg, error);
      files.push_back(error ? std::string(arg) : absolute.string());
    }
  }
  return files;
}

QString HandoffSocketPath() {
  const std::string folder = PrivateRuntimeDir();
  if (folder.empty()) return {};
  return QFile::decodeName(QByteArray::fromStdString(folder + "KorvaneSonnetrix.files"));
}

FileHandoffServer::FileHandoffServer(const QString& socketPath, QObject* parent)
    : QObject(parent), server_(new QLocalServer(this)) {
  if (socketPath.isEmpty()) return;
  // The folder is private already; the socket itself is made private too.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  QLocalServer::removeServer(socketPath);
  if (!server_->listen(socketPath)) return;
  connect(server_, &QLocalServer::newConnection, this, &FileHandoffServer::Accept);
}

FileHandoffServer::~FileHandoffServer() = default;

bool FileHandoffServer::Listening() const {
  return server_->isListening();
}

void FileHandoffServer::Accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QObject::destroyed, this, [this, socket] { buffers_.remove(socket); });
    if (!SameUser(*socket)) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    QTimer::singleShot(kClientTimeoutMs, socket, [socket] { socket->abort(); });
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { Read(socket); });
    Read(socket);  // bytes may have arrived with the connection
  }
}

void FileHandoffServer::Read(QLocalSocket* socket) {
  if (socket->state() != QLocalSocket::ConnectedState) return;
  QByteArray& buffer = buffers_[socket];
  const qsizetype searchFrom = std::max<qsizetype>(0, buffer.size() - 1);
  buffer += socket->readAll();
  // The list ends with an empty path: two NULs in a row, or one NUL first for an empty list.
  const qsizetype end =
      buffer.startsWith('\0') ? 0 : buffer.indexOf(QByteArray("\0\0", 2), searchFrom);
  if (end < 0) {
    if (buffer.size() > kMaxMessage) {
      buffers_.remove(socket);
      socket->abort();
    }
    return;
  }
  QStringList paths;
  if (end > 0) {
    for (const QByteArray& path : buffer.left(end).split('\0')) paths << QFile::decodeName(path);
  }
  buffers_.remove(socket);
  socket->write(&kAck, 1);
  socket->flush();
  socket->disconnectFromServer();
  if (!paths.isEmpty()) emit FilesReceived(paths);
}

bool HandFilesOver(const std::vector<std::string>& paths, const QString& socketPath,
                   int timeoutMs) {
  QByteArray message;
  for (const std::string& path : paths) message += QByteArray(path.data(), path.size()) + '\0';
  message += '\0';
  if (paths.empty()) message += '\0';

  QElapsedTimer clock;
  clock.start();
  const auto remaining = [&] { return std::max<qint64>(0, timeoutMs - clock.elapsed()); };
  for (;;) {
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (socket.waitForConnected(int(remaining()))) {
      socket.write(message);
      while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(int(remaining()))) {
      }
      while (socket.bytesAvailable() < 1 && socket.waitForReadyRead(int(remaining()))) {
      }
      return socket.read(1) == QByteArray(1, kAck);
    }
    // The instance holds the lock but may not be listening yet: it is still creating its windows.
    if (remaining() <= 0) return false;
    QThread::msleep(100);
  }
}

FileQueue::FileQueue(TMainForm& form) : form_(form) {}

void FileQueue::Open(const QStringList& paths) {
  pending_.append(paths);
  if (busy_) return;  // a message box of the list before is up; this one follows it
  busy_ = true;
  struct Done {
    bool& busy;
    ~Done() { busy = false; }
  } done{busy_};
  form_.activateWindow();
  while (!pending_.isEmpty()) form_.DropFiles(pending_.takeFirst());
}

}  // namespace sonnetrix
