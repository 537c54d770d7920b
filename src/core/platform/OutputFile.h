#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sonnetrix {

// A file created (or emptied) for buffered writing. Unlike a fire-and-forget stream it remembers a
// failed write: once one fails, every later Write and Close reports failure. Move-only; closes (and
// flushes) on destruction.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates or truncates `path`. Only a regular file (or a new name) is taken: false for a folder,
  // a FIFO, a device, and whatever cannot be created; CreateError() then says why. Never blocks.
  bool Create(const std::string& path);
  // Why the last Create failed, in the system's words ("Permission denied"); empty after success.
  const std::string& CreateError() const { return createError_; }
  bool IsOpen() const { return fd_ >= 0; }
  // Appends bytes. False when this or an earlier write failed.
  bool Write(std::span<const std::uint8_t> bytes);
  // Flushes and closes. False when anything written since Create did not reach the file.
  bool Close();
  bool Failed() const { return failed_; }

 private:
  bool Flush();
  // Writes all of `bytes` to the file unbuffered; a failure is remembered.
  bool WriteAll(std::span<const std::uint8_t> bytes);
  int fd_ = -1;
  bool failed_ = false;
  std::string createError_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace sonnetrix
