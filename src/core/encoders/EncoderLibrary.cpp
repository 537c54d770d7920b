/*
 * Loads an encoder library by its stem and shows load and lookup failures under the adapter's
 * caption.
 */
#include "encoders/EncoderLibrary.h"

#include "platform/Messages.h"

namespace sonnetrix {

EncoderLibrary::EncoderLibrary(const std::string& stem, const std::string& folder,
                               const char* caption)
    : caption_(caption) {
  const std::string fileName = LibraryFileName(stem);
  library_ = SharedLibrary::Load(fileName, folder);
  // A failed load leaves library_ false, which stops the adapters' chain of lookups.
  if (!library_) Report("Could not load " + fileName + " file");
}

void EncoderLibrary::Report(const std::string& text) const {
  Messages().MessageBox(text, caption_);
}

}  // namespace sonnetrix
