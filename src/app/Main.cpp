#include <QApplication>

#include <exception>

#include "app/Forms.h"
#include "app/MainForm.h"
#include "app/QtMessages.h"
#include "platform/Messages.h"
#include "platform/SingleInstance.h"

// Start-up: the single-instance lock, the five windows, the message loop. Command-line arguments
// are not read (beyond Qt's own), and the exit code is always 0.
int main(int argc, char** argv) {
  // Held until the process ends; a second instance leaves silently, without a window.
  const sonnetrix::SingleInstanceLock lock("KorvaneSonnetrix");
  if (!lock.Acquired()) return 0;

  QApplication app(argc, argv);
  sonnetrix::QtMessages messages;
  const sonnetrix::ScopedMessageService installed(messages);
  try {
    sonnetrix::Forms forms;
    forms.MainForm->show();  // only now, with all five windows in place
    forms.MainForm->activateWindow();
    QApplication::exec();
  } catch (const std::exception& e) {
    sonnetrix::Messages().ShowException(e.what());
  } catch (...) {
    sonnetrix::Messages().ShowException("");
  }
  return 0;
}
