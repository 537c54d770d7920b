#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/OutputFile.h"

namespace sonnetrix {

// The way from an encoder library's output buffer to the output file, for the adapters whose
// library hands the encoded bytes back (MP3, OGG): the buffer it fills, the byte count it reports,
// and the file. A failed write is reported once, as "Can not write to the file." under the
// adapter's caption; every later Write and Close then fails without a second message. One thread.
class EncodedOutput {
 public:
  explicit EncodedOutput(const char* caption) : caption_(caption) {}

  // Creates or empties the file; false (nothing reported) when it cannot be created, and
  // CreateError() says why.
  bool Create(const std::string& path);
  const std::string& CreateError() const { return file_.CreateError(); }
  // A buffer of `size` bytes for the library to fill. Left uninitialised: the library's worst
  // case is far above what it places, and only the pages it writes cost memory.
  void Allocate(std::uint32_t size);

  std::uint8_t* Buffer() const { return buffer_.get(); }
  // Where the library reports the bytes it placed in Buffer().
  std::uint32_t& Count() { return count_; }
  // A count beyond the buffer means the library overran it or is lying: nothing to trust.
  bool CountFits() const { return count_ <= size_; }

  // Appends the Count() bytes of the buffer to the file.
  bool Write();
  // Closes the file (its last bytes included) and frees the buffer. False when anything written
  // since Create did not reach the file.
  bool Close();
  bool Failed() const { return failed_; }

 private:
  void Fail();

  const char* caption_;
  OutputFile file_;
  bool failed_ = false;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::uint32_t size_ = 0;
  std::uint32_t count_ = 0;
};

}  // namespace sonnetrix
