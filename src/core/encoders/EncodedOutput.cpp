/*
 * Carries encoded bytes from the buffer a library fills to the output file, and latches the first
 * failure in failed_ so that one message covers the whole file.
 */
#include "encoders/EncodedOutput.h"

#include "platform/Messages.h"

namespace sonnetrix {

bool EncodedOutput::Create(const std::string& path) {
  failed_ = false;
  return file_.Create(path);
}

void EncodedOutput::Allocate(std::uint32_t size) {
  buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  size_ = size;
  count_ = 0;
}

bool EncodedOutput::Write() {
  if (failed_) return false;
  if (file_.Write(std::span(buffer_.get(), count_))) return true;
  Fail();
  return false;
}

bool EncodedOutput::Close() {
  buffer_.reset();
  size_ = 0;
  count_ = 0;
  // The file is closed first even after a failed write, whose message already covers this failure.
  if (!file_.Close() && !failed_) Fail();
  return !failed_;
}

void EncodedOutput::Fail() {
  failed_ = true;
  Messages().MessageBox("Can not write to the file.", caption_);
}

}  // namespace sonnetrix
