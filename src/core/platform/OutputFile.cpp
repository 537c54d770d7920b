#include "platform/OutputFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace sonnetrix {

namespace {
// Large enough that writes are few (an MP3 at 128 kbit/s fills it every 2 s of sound), small enough
// to stay a minor part of the resident set of a converter with one output per worker.
constexpr std::size_t kBufferSize = 32 * 1024;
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
  if (bytes.size() >= kBufferSize) return WriteAll(bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return true;
}

bool OutputFile::Flush() {
  WriteAll(buffer_);
  buffer_.clear();
  return !failed_;
}

bool OutputFile::WriteAll(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0 && !failed_) {
    ssize_t written = ::write(fd_, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      break;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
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
