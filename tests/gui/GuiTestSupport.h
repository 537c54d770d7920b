#pragma once

#include <QDialog>
#include <QEvent>
#include <QFile>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>
#include <string>

#include "gui/Forms.h"
#include "gui/MainForm.h"
#include "platform/Messages.h"
#include "support/WavFixture.h"

namespace sonnetrix::test {

inline QString Q(const std::string& s) {
  return QFile::decodeName(QByteArray::fromStdString(s));
}

// What every test function starts from: the five windows freshly created with the main window
// shown, messages recorded instead of shown, and a temporary folder. Test classes derive from it
// (after QObject) and call StartWindows from init() and StopWindows from cleanup().
class WindowsFixture {
 protected:
  bool StartWindows() {
    messages.Clear();
    installed = std::make_unique<ScopedMessageService>(messages);
    dir = std::make_unique<TempDir>();
    forms = std::make_unique<Forms>();
    form = forms->MainForm;
    form->show();
    return QTest::qWaitForWindowExposed(form);
  }
  void StopWindows() {
    forms.reset();
    installed.reset();
    dir.reset();
  }

  std::unique_ptr<Forms> forms;
  std::unique_ptr<TempDir> dir;
  RecordingMessages messages;
  std::unique_ptr<ScopedMessageService> installed;
  TMainForm* form = nullptr;
};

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
