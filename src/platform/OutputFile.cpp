/*
 * Collects written bytes in memory and passes them to a file descriptor in blocks of about 64 KiB.
 * A failed write sets failed_, after which Write refuses more until the next Create. Close flushes
 * what is left, so its result, not that of the last Write, tells whether the file is complete.
 */
#include "platform/OutputFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace sonnetrix {

namespace {
constexpr std::size_t kBufferSize = 64 * 1024;
}

OutputFile::~OutputFile() {
  Close();
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      failed_(std::exchange(other.failed_, false)),
      buffer_(std::move(other.buffer_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    failed_ = std::exchange(other.failed_, false);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

bool OutputFile::Create(const std::string& path) {
  Close();
  failed_ = false;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) return false;
  buffer_.clear();
  buffer_.reserve(kBufferSize);
  return true;
}

bool OutputFile::Write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0 || failed_) return false;
  if (buffer_.size() + bytes.size() > kBufferSize && !Flush()) return false;
  // The buffer is empty by now, so a block of 64 KiB or more goes out at once and none of it
  // waits.
  if (bytes.size() >= kBufferSize) {
    buffer_.assign(bytes.begin(), bytes.end());
    return Flush();
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return true;
}

bool OutputFile::Flush() {
  const std::uint8_t* data = buffer_.data();
  std::size_t left = buffer_.size();
  while (left > 0) {
    ssize_t written = ::write(fd_, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      break;
    }
    // write may take fewer bytes than asked; the loop goes on with the rest.
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  buffer_.clear();
  return !failed_;
}

bool OutputFile::Close() {
  if (fd_ < 0) return !failed_;
  if (!failed_) Flush();
  if (::close(std::exchange(fd_, -1)) != 0) failed_ = true;
  buffer_.clear();
  buffer_.shrink_to_fit();
  return !failed_;
}

}  // namespace sonnetrix
