#pragma once

#include <QDialog>
#include <QEvent>
#include <QTimer>

#include <functional>

namespace sonnetrix::test {

// Counts a dialog's showings; with `accept` it also closes each showing with accept() as soon as
// the dialog's modal loop runs, standing in for the user pressing OK.
class DialogWatcher : public QObject {
 public:
  DialogWatcher(QDialog* dialog, bool accept) : dialog_(dialog), accept_(accept) {
    dialog->installEventFilter(this);
  }
  int shows = 0;
  std::function<void()> onShow;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == dialog_ && e->type() == QEvent::Show) {
      ++shows;
      if (onShow) onShow();
      if (accept_) QTimer::singleShot(0, dialog_, [d = dialog_] { d->accept(); });
    }
    return false;
  }

 private:
  QDialog* dialog_;
  bool accept_;
};

}  // namespace sonnetrix::test
