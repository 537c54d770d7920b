#include "gui/QtMessages.h"

#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace sonnetrix {

namespace {

// The file the calling thread converts, named at the head of its messages; empty names none.
thread_local std::string threadFile;

// `text` with the calling thread's file as its first line, unless that line names it already.
std::string NamingThreadFile(const std::string& text) {
  if (threadFile.empty() || text.substr(0, text.find('\n')).find(threadFile) != std::string::npos)
    return text;
  return threadFile + "\n" + text;
}

// The window a box stands over: the modal dialog in front (the progress dialog during a run),
// else the active window, else the main window. A box without an owner is a window of its own
// that the window manager may put behind ours (below a window kept on top during a drop, say),
// where nobody sees it while the application waits for it.
QWidget* OwnerWindow() {
  if (QWidget* modal = QApplication::activeModalWidget(); modal && modal->isVisible()) return modal;
  if (QWidget* active = QApplication::activeWindow()) return active;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (qobject_cast<QMainWindow*>(window) && window->isVisible()) return window;
  }
  return nullptr;
}

void ShowBox(const std::string& text, const std::string& caption, QMessageBox::Icon icon) {
  // Application-modal, centred on its owner and kept in front of it (a transient window of it);
  // without a visible window, on the screen.
  QMessageBox box(icon, QString::fromStdString(caption), QString::fromStdString(text),
                  QMessageBox::Ok, OwnerWindow());
  box.setTextFormat(Qt::PlainText);  // texts name files: "<b>.wav" is a name, not markup
  box.exec();
}

// Carries message boxes from other threads to the GUI thread. The request stays in the caller's
// frame and is handed over under a standard mutex; the queued call that wakes the GUI thread
// carries no data, so the hand-over is ordered by locks a thread checker sees.
class MessageRelay : public QObject {
  Q_OBJECT

 public:
  struct Request {
    const std::string& text;
    const std::string& caption;
    QMessageBox::Icon icon;
    bool done = false;
  };

  // The relay of the running application, made on first use and kept for the process's life.
  static MessageRelay& Instance(QCoreApplication& app) {
    static MessageRelay* relay = [&app] {
      auto* made = new MessageRelay;
      made->moveToThread(app.thread());
      return made;
    }();
    return *relay;
  }

  // Any thread but the GUI thread: blocks until the GUI thread has shown the box and the user has
  // dismissed it.
  void ShowAndWait(Request& request) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(&request);
    }
    QMetaObject::invokeMethod(this, "ShowNext", Qt::QueuedConnection);
    std::unique_lock lock(mutex_);
    shown_.wait(lock, [&request] { return request.done; });
  }

 private slots:
  // GUI thread: one call is queued per request. Boxes come up one at a time, in the order asked
  // for: a call that arrives while a box is up (its modal loop runs queued calls) leaves the
  // request waiting, and the call that shows the box goes on with the queue once it is dismissed.
  void ShowNext() {
    if (showing_) return;
    showing_ = true;
    for (;;) {
      Request* request = nullptr;
      {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) break;
        request = pending_.front();
        pending_.pop_front();
      }
      ShowBox(request->text, request->caption, request->icon);
      {
        std::lock_guard lock(mutex_);
        request->done = true;
      }
      shown_.notify_all();
    }
    showing_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable shown_;
  std::deque<Request*> pending_;
  bool showing_ = false;  // GUI thread only: a box of a request is up
};

void Show(const std::string& plainText, const std::string& caption, QMessageBox::Icon icon) {
  const std::string text = NamingThreadFile(plainText);
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread()) {
    ShowBox(text, caption, icon);
    return;
  }
  MessageRelay::Request request{text, caption, icon};
  MessageRelay::Instance(*app).ShowAndWait(request);
}

}  // namespace

void NameThreadFile(const std::string& path) {
  threadFile = path;
}

void QtMessages::ShowMessage(const std::string& text) {
  Show(text, ApplicationTitle(), QMessageBox::NoIcon);
}

void QtMessages::MessageBox(const std::string& text, const std::string& caption) {
  Show(text, caption, QMessageBox::NoIcon);
}

void QtMessages::ShowException(const std::string& text) {
  Show(text, ApplicationTitle(), QMessageBox::Critical);
}

}  // namespace sonnetrix

#include "QtMessages.moc"
