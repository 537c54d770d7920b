/*
 * Reads a regular file through one stdio stream held in file_, which is null whenever no file is
 * open. Open sets it only after the descriptor has passed its checks, the reading and seeking
 * methods test it first, and a move hands it over and leaves the source closed.
 */
#include "platform/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace sonnetrix {

InputFile::~InputFile() {
  Close();
}

InputFile::InputFile(InputFile&& other) noexcept : file_(std::exchange(other.file_, nullptr)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    Close();
    file_ = std::exchange(other.file_, nullptr);
  }
  return *this;
}

bool InputFile::Open(const std::string& path) {
  Close();
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. The type is checked
  // on the descriptor itself, so nothing can be swapped in between the check and the reads.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return false;
  }
  // Once fdopen succeeds the stream owns the descriptor and fclose closes both; when it fails the
  // descriptor is still separate and has to be closed here.
  file_ = fdopen(fd, "rb");
  if (!file_) {
    ::close(fd);
    return false;
  }
  return true;
}

std::size_t InputFile::Read(std::span<std::uint8_t> bytes) {
  if (!file_ || bytes.empty()) return 0;
  return std::fread(bytes.data(), 1, bytes.size(), file_);
}

bool InputFile::ReadByte(std::uint8_t& byte) {
  if (!file_) return false;
  // Kept as an int so that a 0xFF byte (255) stays distinct from the negative EOF.
  int c = std::getc(file_);
  if (c == EOF) return false;
  byte = static_cast<std::uint8_t>(c);
  return true;
}

std::uint64_t InputFile::Skip(std::uint64_t count) {
  std::uint8_t scratch[4096];
  std::uint64_t skipped = 0;
  while (skipped < count) {
    // Skipping 10000 bytes asks for 4096, 4096 and 1808; a short read means the end or an error
    // and stops the loop.
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof scratch, count - skipped));
    std::size_t got = Read({scratch, want});
    skipped += got;
    if (got < want) break;
  }
  return skipped;
}

std::optional<FileId> InputFile::Identity() const {
  struct stat info {};
  if (!file_ || fstat(fileno(file_), &info) != 0) return std::nullopt;
  return FileId{static_cast<unsigned long long>(info.st_dev),
                static_cast<unsigned long long>(info.st_ino)};
}

bool InputFile::SeekRelative(std::int64_t delta) {
  return file_ && fseeko(file_, static_cast<off_t>(delta), SEEK_CUR) == 0;
}

void InputFile::Close() {
  if (file_) std::fclose(std::exchange(file_, nullptr));
}

}  // namespace sonnetrix
