#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace sonnetrix {

class TMainForm;

// The files named on the command line ("Open with" from a file manager), made absolute against
// the current folder. Options (everything starting with "-", with the value of Qt's own options
// that take one) are skipped; after "--" every argument is a file.
std::vector<std::string> FileArguments(int argc, char** argv);

// Where the running instance listens for files from later starts: in the private run-time
// folder `folder` (with its trailing delimiter), beside the single-instance lock. Empty when
// `folder` is. Without an argument, in PrivateRuntimeDir().
QString HandoffSocketPath(const std::string& folder);
QString HandoffSocketPath();

// The running instance's end: accepts connections from processes of this user only and reports
// each complete list of paths (as FromPath gives them, so any bytes survive). Protocol: every
// path as its bytes followed by a NUL, then one more NUL; the receiver answers one byte once it
// has taken the list. GUI thread only.
class FileHandoffServer : public QObject {
  Q_OBJECT

 public:
  // What the server holds at most, whatever its clients do: connections in progress (more are
  // dropped at once), and bytes of unfinished lists over all of them, counting what the sockets
  // have read ahead (the connection whose bytes go beyond is dropped). A list itself is limited
  // to 4096 paths and 1 MiB; senders split longer ones.
  static constexpr int MaxConnections = 8;
  static constexpr qint64 MaxHeldBytes = 4 * 1024 * 1024;

  // Listens at `socketPath`. A socket file left there is stale (its owner held our lock and has
  // gone), so it is replaced.
  explicit FileHandoffServer(const QString& socketPath = HandoffSocketPath(),
                             QObject* parent = nullptr);
  ~FileHandoffServer() override;

  bool Listening() const;
  // Test hooks: the bytes held for unfinished lists, and the connections in progress.
  qint64 HeldBytes() const;
  int Connections() const;

 signals:
  void FilesReceived(const QStringList& paths);

 private:
  void Accept();
  void Read(QLocalSocket* socket);
  void Drop(QLocalSocket* socket);

  QLocalServer* server_;
  // What each connected client has sent so far.
  QHash<QLocalSocket*, QByteArray> buffers_;
};

// A later start's end: hands `paths` (the file system's bytes) to the instance listening at
// `socketPath`, retrying while it is still starting up, for at most `timeoutMs` in all; a long
// list goes as several. True once the instance has confirmed every part.
// Needs a QCoreApplication.
bool HandFilesOver(const std::vector<std::string>& paths, const QString& socketPath, int timeoutMs);

// Queues files from the command line or from a later start in `form`, as a drop does (the same
// messages for rejected files). Lists that arrive while one is being read (a message box is up)
// wait for it and follow in order.
class FileQueue : public QObject {
  Q_OBJECT

 public:
  explicit FileQueue(TMainForm& form);

 public slots:
  void Open(const QStringList& paths);

 public:
  // The same for the file system's bytes (as FileArguments gives them), whatever their encoding.
  void OpenFiles(const std::vector<std::string>& files);

 private:
  TMainForm& form_;
  QList<QStringList> pending_;
  bool busy_ = false;
};

}  // namespace sonnetrix
