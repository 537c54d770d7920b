#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <exception>
#include <string>

#include "platform/Messages.h"

namespace sonnetrix {

// Paths cross into the core as the file system's bytes, and back.
inline std::string ToPath(const QString& s) {
  return QFile::encodeName(s).toStdString();
}
inline QString FromPath(const std::string& s) {
  return QFile::decodeName(QByteArray::fromStdString(s));
}

// Event handlers never let an exception reach Qt's event loop: it goes to the error box, and the
// rest of the handler is skipped.
template <typename F>
void Guarded(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    Messages().ShowException(e.what());
  } catch (...) {
    Messages().ShowException("");
  }
}

}  // namespace sonnetrix
