#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <exception>
#include <string>

#include "platform/Messages.h"

namespace sonnetrix {

// Paths cross into the core as the file system's bytes, and back, without loss: a name need not
// be valid UTF-8. FromPath decodes UTF-8 and keeps each byte that is not part of a valid sequence
// as a lone surrogate U+DC80..U+DCFF (as Python's "surrogateescape" does); ToPath turns those back
// into their bytes and encodes the rest as UTF-8, so ToPath(FromPath(b)) == b for any bytes b.
// For valid UTF-8 both agree with QFile::encodeName and QFile::decodeName.
std::string ToPath(const QString& s);
QString FromPath(const std::string& s);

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
