#include <QApplication>
#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <exception>

#include "app/FileHandoff.h"
#include "app/Forms.h"
#include "app/MainForm.h"
#include "app/QtMessages.h"
#include "platform/Messages.h"
#include "platform/SingleInstance.h"
#include "settings/Options.h"

namespace {

// How long a later start waits for the running instance to take its files: that one may still be
// creating its windows.
constexpr int kHandoffTimeoutMs = 10000;

}  // namespace

// Start-up: the single-instance lock, the five windows, the message loop. The only arguments read
// are files to queue ("Open with" from a file manager). A start while an instance runs hands its
// files to that instance, or, without files, leaves silently.
int main(int argc, char** argv) {
  const std::vector<std::string> files = sonnetrix::FileArguments(argc, argv);

  // Held until the process ends.
  const sonnetrix::SingleInstanceLock lock("KorvaneSonnetrix");
  if (!lock.Acquired()) {
    if (files.empty()) return 0;
    QCoreApplication core(argc, argv);  // no window, no display needed
    const QString socket = sonnetrix::HandoffSocketPath();
    if (!socket.isEmpty() && sonnetrix::HandFilesOver(files, socket, kHandoffTimeoutMs)) return 0;
    std::fputs("Sonnetrix: the running instance did not take the files\n", stderr);
    return 1;
  }

  QApplication app(argc, argv);
  // Desktops match the window to the installed sonnetrix.desktop (its name and icon) by this.
  QGuiApplication::setDesktopFileName("sonnetrix");
  sonnetrix::QtMessages messages;
  const sonnetrix::ScopedMessageService installed(messages);
  try {
    sonnetrix::Forms forms;
    sonnetrix::FileQueue queue(*forms.MainForm);
    // Later starts hand their files over here; it listens from now until the windows go.
    sonnetrix::FileHandoffServer handoff;
    QObject::connect(&handoff, &sonnetrix::FileHandoffServer::FilesReceived, &queue,
                     &sonnetrix::FileQueue::Open);
    forms.MainForm->show();  // only now, with all five windows in place
    forms.MainForm->activateWindow();
    // Saved settings apply from the start, before any file is queued; a bad value's message
    // stands over the main window.
    forms.OptionsForm->LoadAtStartup();
    if (!files.empty()) {
      QStringList paths;
      for (const std::string& file : files)
        paths << QFile::decodeName(QByteArray::fromStdString(file));
      // Read once the loop runs, so message boxes for rejected files stand over the window.
      QMetaObject::invokeMethod(
          &queue, [&queue, paths] { queue.Open(paths); }, Qt::QueuedConnection);
    }
    QApplication::exec();
  } catch (const std::exception& e) {
    sonnetrix::Messages().ShowException(e.what());
  } catch (...) {
    sonnetrix::Messages().ShowException("");
  }
  return 0;
}
