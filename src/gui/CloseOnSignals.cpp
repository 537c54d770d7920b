#include "gui/CloseOnSignals.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace sonnetrix {

namespace {

constexpr std::array kSignals = {SIGTERM, SIGHUP, SIGINT};

// The self-pipe: written by the handler, read on the GUI thread. Static because a handler cannot
// reach an object; only one CloseOnSignals exists at a time.
int signalPipe[2] = {-1, -1};

extern "C" void OnSignal(int) {
  const int saved = errno;
  const char byte = 1;
  // write is async-signal-safe; a full pipe already holds a pending request.
  [[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

CloseOnSignals::CloseOnSignals() {
  if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;  // signals keep their default
  notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &CloseOnSignals::SignalArrived);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : kSignals) sigaction(signal, &action, nullptr);
}

CloseOnSignals::~CloseOnSignals() {
  if (!notifier_) return;
  // Handlers first: none may write to the pipe once it is closed.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal : kSignals) sigaction(signal, &action, nullptr);
  delete notifier_;
  close(signalPipe[0]);
  close(signalPipe[1]);
  signalPipe[0] = signalPipe[1] = -1;
}

void CloseOnSignals::SignalArrived() {
  char bytes[64];
  while (read(signalPipe[0], bytes, sizeof bytes) > 0) {
  }
  if (closing_) return;  // already on its way
  closing_ = true;
  CloseNext();
}

void CloseOnSignals::CloseNext() {
  // A modal dialog runs its own loop below this call; closing it ends that loop once this
  // returns, so the next step waits for the loop to unwind. A worker waiting for a message box
  // goes on once the box is closed.
  if (QWidget* modal = QApplication::activeModalWidget()) {
    modal->close();
    QTimer::singleShot(20, this, &CloseOnSignals::CloseNext);
    return;
  }
  // The main window cancels a run and waits for it in its close event.
  if (window_ && window_->isVisible() && window_->close()) return;
  QTimer::singleShot(20, this, &CloseOnSignals::CloseNext);
}

}  // namespace sonnetrix
