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

// Where the running instance listens for files from later starts: beside the single-instance
// lock in the private run-time folder. Empty when that folder cannot be trusted.
QString HandoffSocketPath();

// The running instance's end: accepts connections from processes of this user only and reports
// each complete list of paths. Protocol: every path as its bytes followed by a NUL, then one more
// NUL; the receiver answers one byte once it has taken the list. GUI thread only.
class FileHandoffServer : public QObject {
  Q_OBJECT

 public:
  // Listens at `socketPath`. A socket file left there is stale (its owner held our lock and has
  // gone), so it is replaced.
  explicit FileHandoffServer(const QString& socketPath = HandoffSocketPath(),
                             QObject* parent = nullptr);
  ~FileHandoffServer() override;

  bool Listening() const;

 signals:
  void FilesReceived(const QStringList& paths);

 private:
  void Accept();
  void Read(QLocalSocket* socket);

  QLocalServer* server_;
  // What each connected client has sent so far.
  QHash<QLocalSocket*, QByteArray> buffers_;
};

// A later start's end: hands `paths` to the instance listening at `socketPath`, retrying while it
// is still starting up, for at most `timeoutMs`. True once the instance has confirmed the list.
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

 private:
  TMainForm& form_;
  QList<QStringList> pending_;
  bool busy_ = false;
};

}  // namespace sonnetrix
