#include "platform/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace sonnetrix {

namespace {
// Large enough that writes are few (an MP3 at 128 kbit/s fills it every 2 s of sound), small enough
// to stay a minor part of the resident set of a converter with one output per worker.
constexpr std::size_t kBufferSize = 32 * 1024;
constexpr const char* kNotRegular = "not a regular file";
}  // namespace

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
  createError_.clear();
  // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a reader (with none it fails
  // with ENXIO instead). The type is checked on the descriptor itself, so nothing can be swapped in
  // between the check and the writes; O_TRUNC does nothing to what is then refused.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    const int error = errno;
    createError_ = error == ENXIO ? kNotRegular : std::generic_category().message(error);
    return false;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    createError_ = kNotRegular;
    return false;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    createError_ = std::generic_category().message(errno);
    ::close(fd);
    return false;
  }
  fd_ = fd;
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
