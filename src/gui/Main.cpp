#include <QApplication>
#include <QCoreApplication>

#include <cstdio>
#include <exception>
#include <memory>

#include "gui/CloseOnSignals.h"
#include "gui/FileHandoff.h"
#include "gui/Forms.h"
#include "gui/MainForm.h"
#include "gui/QtMessages.h"
#include "gui/dialogs/Options.h"
#include "platform/Messages.h"
#include "platform/SingleInstance.h"
#include "platform/StandardStreams.h"

namespace {

// How long a later start waits for the running instance to take its files: that one may still be
// creating its windows.
constexpr int kHandoffTimeoutMs = 10000;

}  // namespace

// Start-up: the single-instance lock, the five windows, the message loop. The only arguments read
// are files to queue ("Open with" from a file manager). A start while an instance runs hands its
// files to that instance, or, without files, leaves silently.
int main(int argc, char** argv) {
  if (!sonnetrix::PrepareStandardStreams()) return 1;  // before anything opens a file
  const std::vector<std::string> files = sonnetrix::FileArguments(argc, argv);

  // Held until the process ends.
  const sonnetrix::SingleInstanceLock lock("KorvaneSonnetrix");
  if (lock.Status() == sonnetrix::SingleInstanceLock::State::HeldElsewhere) {
    if (files.empty()) return 0;
    QCoreApplication core(argc, argv);  // no window, no display needed
    const QString socket = sonnetrix::HandoffSocketPath(lock.Folder());
    if (sonnetrix::HandFilesOver(files, socket, kHandoffTimeoutMs)) return 0;
    std::fputs("Sonnetrix: the running instance did not take the files\n", stderr);
    return 1;
  }
  // Otherwise the lock is ours, or there is nowhere safe to keep it (every run-time folder is
  // someone else's or cannot be written): then this start runs on its own, without hand-off, and
  // says so.

  QApplication app(argc, argv);
  // Desktops match the window to the installed sonnetrix.desktop (its name and icon) by this.
  QGuiApplication::setDesktopFileName("sonnetrix");
  sonnetrix::QtMessages messages;
  const sonnetrix::ScopedMessageService installed(messages);
  try {
    // SIGTERM and the like close the main window, so that the way out below removes our run-time
    // files. Installed first: creating the windows may already show a message box.
    sonnetrix::CloseOnSignals closeOnSignals;
    sonnetrix::Forms forms;
    closeOnSignals.SetWindow(*forms.MainForm);
    sonnetrix::FileQueue queue(*forms.MainForm);
    // Later starts hand their files over here; it listens from now until the windows go.
    std::unique_ptr<sonnetrix::FileHandoffServer> handoff;
    if (lock.Acquired()) {
      handoff = std::make_unique<sonnetrix::FileHandoffServer>(
          sonnetrix::HandoffSocketPath(lock.Folder()));
      QObject::connect(handoff.get(), &sonnetrix::FileHandoffServer::FilesReceived, &queue,
                       &sonnetrix::FileQueue::Open);
    }
    forms.MainForm->show();  // only now, with all five windows in place
    forms.MainForm->activateWindow();
    if (!lock.Acquired()) {
      QMetaObject::invokeMethod(
          forms.MainForm,
          [] {
            sonnetrix::Messages().ShowMessage(
                "No private folder for run-time files could be used (check XDG_RUNTIME_DIR and "
                "TMPDIR). Files opened from now on will start other windows instead of coming to "
                "this one.");
          },
          Qt::QueuedConnection);
    }
    // Saved settings apply from the start, before any file is queued; a bad value's message
    // stands over the main window.
    forms.OptionsForm->LoadAtStartup();
    if (!files.empty()) {
      // Read once the loop runs, so message boxes for rejected files stand over the window.
      QMetaObject::invokeMethod(
          &queue, [&queue, files] { queue.OpenFiles(files); }, Qt::QueuedConnection);
    }
    QApplication::exec();
  } catch (const std::exception& e) {
    sonnetrix::Messages().ShowException(e.what());
  } catch (...) {
    sonnetrix::Messages().ShowException("");
  }
  return 0;
}
