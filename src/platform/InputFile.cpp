/*
 * Reads a file front to back through one stdio handle, which is null whenever nothing is open.
 * Open refuses folders, and reads without a handle yield nothing. A short count stands for the end
 * of the file and for a read error alike.
 */
#include "platform/InputFile.h"

#include <sys/stat.h>

#include <utility>

namespace sonnetrix {

InputFile::~InputFile() {
  Close();
}

// The source is left with a null handle, so only one destructor closes the file.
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
  file_ = std::fopen(path.c_str(), "rbe");
  if (!file_) return false;
  // fopen succeeds on a folder; reading it would fail later with EISDIR.
  struct stat info {};
  if (fstat(fileno(file_), &info) != 0 || S_ISDIR(info.st_mode)) {
    Close();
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
  int c = std::getc(file_);
  if (c == EOF) return false;
  byte = static_cast<std::uint8_t>(c);
  return true;
}

// Reads and discards instead of seeking past the end, so the result counts bytes that were really
// there: less than `count` means the data ended first.
std::uint64_t InputFile::Skip(std::uint64_t count) {
  std::uint8_t scratch[4096];
  std::uint64_t skipped = 0;
  while (skipped < count) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof scratch, count - skipped));
    std::size_t got = Read({scratch, want});
    skipped += got;
    if (got < want) break;
  }
  return skipped;
}

void InputFile::Close() {
  if (file_) std::fclose(std::exchange(file_, nullptr));
}

}  // namespace sonnetrix
