#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

class QSocketNotifier;

namespace sonnetrix {

// Turns SIGTERM, SIGHUP and SIGINT into a close of the main window, as its close button would,
// so that the normal way out runs (a run is cancelled, the banner's movie and the hand-off socket
// are removed) instead of the process dying where it stands. Modal dialogs and message boxes that
// stand in the way are closed first (as Cancel or Escape would), also those shown while the
// windows are being created. The signal handler only writes to a pipe; the closing happens on the
// GUI thread, in whatever event loop runs. One object at a time; it restores the default actions
// when destroyed. Create it after the QApplication and before the windows.
class CloseOnSignals : public QObject {
  Q_OBJECT

 public:
  CloseOnSignals();
  ~CloseOnSignals() override;
  CloseOnSignals(const CloseOnSignals&) = delete;
  CloseOnSignals& operator=(const CloseOnSignals&) = delete;

  // The window to close; a request that came before waits for it.
  void SetWindow(QWidget& window) { window_ = &window; }

 private:
  void SignalArrived();
  void CloseNext();

  QPointer<QWidget> window_;
  QSocketNotifier* notifier_ = nullptr;
  bool closing_ = false;
};

}  // namespace sonnetrix
