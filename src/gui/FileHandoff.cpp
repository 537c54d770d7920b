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
#include "gui/support/GuiSupport.h"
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
// Per connection, no more than this is read from the system ahead of the server; the rest waits
// in the socket's kernel buffer.
constexpr qint64 kReadAheadBytes = 64 * 1024;
// One list (one connection) carries at most this many paths and bytes; a sender splits longer
// lists into several.
constexpr qsizetype kMaxPathsPerList = 4096;
constexpr qint64 kMaxListBytes = 1024 * 1024;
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

QString HandoffSocketPath(const std::string& folder) {
  if (folder.empty()) return {};
  return QFile::decodeName(QByteArray::fromStdString(folder + "KorvaneSonnetrix.files"));
}

QString HandoffSocketPath() {
  return HandoffSocketPath(PrivateRuntimeDir());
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

qint64 FileHandoffServer::HeldBytes() const {
  qint64 held = 0;
  for (auto it = buffers_.cbegin(); it != buffers_.cend(); ++it)
    held += it.value().size() + it.key()->bytesAvailable();
  return held;
}

int FileHandoffServer::Connections() const {
  return int(buffers_.size());
}

void FileHandoffServer::Drop(QLocalSocket* socket) {
  buffers_.remove(socket);
  socket->abort();
  socket->deleteLater();
}

void FileHandoffServer::Accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    if (!SameUser(*socket) || buffers_.size() >= MaxConnections) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    socket->setReadBufferSize(kReadAheadBytes);
    buffers_.insert(socket, QByteArray());  // counted from now on
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QObject::destroyed, this, [this, socket] { buffers_.remove(socket); });
    QTimer::singleShot(kClientTimeoutMs, socket, [socket] { socket->abort(); });
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { Read(socket); });
    Read(socket);  // bytes may have arrived with the connection
  }
}

void FileHandoffServer::Read(QLocalSocket* socket) {
  if (socket->state() != QLocalSocket::ConnectedState) return;
  const auto found = buffers_.find(socket);
  if (found == buffers_.end()) return;  // dropped already
  QByteArray& buffer = found.value();
  const qsizetype searchFrom = std::max<qsizetype>(0, buffer.size() - 1);
  // No connection holds more than a list (with its end), nor all of them more than the total:
  // the one whose bytes go beyond is dropped.
  const qint64 available = socket->bytesAvailable();
  if (buffer.size() + available > kMaxListBytes + 1 || HeldBytes() > MaxHeldBytes) {
    Drop(socket);
    return;
  }
  buffer += socket->read(available);
  // The list ends with an empty path: two NULs in a row, or one NUL first for an empty list.
  const qsizetype end =
      buffer.startsWith('\0') ? 0 : buffer.indexOf(QByteArray("\0\0", 2), searchFrom);
  if (end < 0) return;
  QStringList paths;
  if (end > 0) {
    const QList<QByteArray> names = buffer.left(end).split('\0');
    if (names.size() > kMaxPathsPerList || end > kMaxListBytes) {
      Drop(socket);
      return;
    }
    // The file system's bytes, whatever their encoding, as the rest of the window takes them.
    for (const QByteArray& path : names) paths << FromPath(path.toStdString());
  }
  buffers_.remove(socket);
  socket->write(&kAck, 1);
  socket->flush();
  socket->disconnectFromServer();
  if (!paths.isEmpty()) emit FilesReceived(paths);
}

namespace {

// `paths` as the lists a server takes: each within kMaxPathsPerList paths and kMaxListBytes bytes
// before its end. A path too long for any list gets a list of its own, which the server refuses.
QList<QByteArray> Lists(const std::vector<std::string>& paths) {
  QList<QByteArray> lists;
  QByteArray list;
  qsizetype count = 0;
  const auto finish = [&] {
    list += '\0';
    if (count == 0) list += '\0';
    lists << list;
    list.clear();
    count = 0;
  };
  for (const std::string& path : paths) {
    const qint64 size = qint64(path.size()) + 1;
    if (count > 0 && (count == kMaxPathsPerList || list.size() + size > kMaxListBytes)) finish();
    list += QByteArray(path.data(), qsizetype(path.size())) + '\0';
    ++count;
  }
  if (count > 0 || lists.isEmpty()) finish();
  return lists;
}

}  // namespace

bool HandFilesOver(const std::vector<std::string>& paths, const QString& socketPath,
                   int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  const auto remaining = [&] { return std::max<qint64>(0, timeoutMs - clock.elapsed()); };
  for (const QByteArray& message : Lists(paths)) {
    for (;;) {
      QLocalSocket socket;
      socket.connectToServer(socketPath);
      if (socket.waitForConnected(int(remaining()))) {
        socket.write(message);
        while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(int(remaining()))) {
        }
        while (socket.bytesAvailable() < 1 && socket.waitForReadyRead(int(remaining()))) {
        }
        if (socket.read(1) != QByteArray(1, kAck)) return false;
        break;
      }
      // The instance holds the lock but may not be listening yet: it is still creating its
      // windows.
      if (remaining() <= 0) return false;
      QThread::msleep(100);
    }
  }
  return true;
}

FileQueue::FileQueue(TMainForm& form) : form_(form) {}

void FileQueue::OpenFiles(const std::vector<std::string>& files) {
  QStringList paths;
  for (const std::string& file : files) paths << FromPath(file);
  Open(paths);
}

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
