#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

#include "platform/Paths.h"

namespace sonnetrix {

// A file opened for binary reading through the C library's buffered stream. Move-only; closes on
// destruction.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens `path`; false when it cannot be opened for reading or is not a regular file. A FIFO,
  // socket, device or folder is refused without blocking and without reading from it.
  bool Open(const std::string& path);
  bool IsOpen() const { return file_ != nullptr; }
  // The open file itself (nothing when closed).
  std::optional<FileId> Identity() const;
  // Reads up to bytes.size() bytes; returns how many were read (fewer only at the end or an error).
  std::size_t Read(std::span<std::uint8_t> bytes);
  // Reads one byte; false at the end of the file.
  bool ReadByte(std::uint8_t& byte);
  // Reads and drops up to `count` bytes; returns how many there were.
  std::uint64_t Skip(std::uint64_t count);
  // Moves the read position by `delta` bytes (negative: back). False when it cannot.
  bool SeekRelative(std::int64_t delta);
  void Close();

 private:
  std::FILE* file_ = nullptr;
};

}  // namespace sonnetrix
