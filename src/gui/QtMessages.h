#pragma once

#include <string>

#include "platform/Messages.h"

namespace sonnetrix {

// Names `path` on the first line of every message the calling thread raises from now on, unless
// that line names it already; empty names nothing. For workers converting several files at once:
// the progress dialog then shows one file, and a message must say which it is about.
void NameThreadFile(const std::string& path);

// The desktop's message service: each message is a modal QMessageBox with one OK button, owned by
// the application's window in front. A call from any thread other than the GUI thread is carried
// to the GUI thread and blocks the caller until the user has dismissed the box; the GUI thread
// must therefore never wait for a thread that may be showing a message.
class QtMessages : public MessageService {
 public:
  void ShowMessage(const std::string& text) override;
  void MessageBox(const std::string& text, const std::string& caption) override;
  void ShowException(const std::string& text) override;
};

}  // namespace sonnetrix
