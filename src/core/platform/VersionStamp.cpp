#include "platform/VersionStamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "VersionNote.h"

// The stamp is an ELF note (see encoder-libs/VersionNote.h). The file is read as bytes with
// pread, never mapped, loaded or run; every offset and size taken from it is checked against the
// file's size before it is used, so a truncated or hostile file yields nothing rather than a
// read out of bounds.

namespace sonnetrix {

namespace {

// ELF64 little-endian layout, as far as it is needed here.
constexpr std::size_t kElfHeaderSize = 64;
constexpr std::size_t kSectionHeaderSize = 64;
constexpr std::size_t kProgramHeaderSize = 56;
constexpr std::uint32_t kSectionNote = 7;  // SHT_NOTE
constexpr std::uint32_t kSegmentNote = 4;  // PT_NOTE
// Notes are small; a note area larger than this is not ours to read.
constexpr std::uint64_t kMaxNoteArea = 1 << 20;
constexpr std::uint64_t kMaxHeaders = 65535;
constexpr std::uint64_t kMaxTable = 16 << 20;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

template <class T>
T Get(const std::uint8_t* bytes) {
  // Little-endian on the hosts this builds for; the file is ELFDATA2LSB by the time this runs.
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

class ElfFile {
 public:
  ElfFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  // Reads [offset, offset + count) when it lies within the file.
  bool Read(std::uint64_t offset, std::uint64_t count, std::vector<std::uint8_t>& out) const {
    if (offset > size_ || count > size_ - offset) return false;
    out.resize(count);
    std::uint64_t done = 0;
    while (done < count) {
      const ssize_t got = pread(fd_, out.data() + done, count - done, offset + done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<std::uint64_t>(got);
    }
    return true;
  }

 private:
  int fd_;
  std::uint64_t size_;
};

std::uint64_t Align(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// Looks for our note in one note area. `alignment` is the area's (4, or 8 for some ELF64 notes).
std::optional<ProductVersion> FindInNotes(const std::vector<std::uint8_t>& area,
                                          std::uint64_t alignment) {
  const std::uint64_t size = area.size();
  std::uint64_t at = 0;
  while (size - at >= 12) {
    const std::uint64_t nameSize = Get<std::uint32_t>(&area[at]);
    const std::uint64_t descSize = Get<std::uint32_t>(&area[at + 4]);
    const std::uint32_t type = Get<std::uint32_t>(&area[at + 8]);
    const std::uint64_t nameAt = at + 12;
    // 32-bit sizes in 64-bit arithmetic: no sum below can wrap. The padding aligns to the area's
    // start (8-aligned areas pad the name to 8 counting the 12-byte header).
    const std::uint64_t descAt = Align(nameAt + nameSize, alignment);
    const std::uint64_t end = Align(descAt + descSize, alignment);
    if (descAt + descSize > size) return std::nullopt;
    constexpr std::size_t kNameSize = sizeof(SONNETRIX_NOTE_NAME);
    if (type == SONNETRIX_NOTE_PRODUCT_VERSION && nameSize == kNameSize && descSize == 8 &&
        std::memcmp(&area[nameAt], SONNETRIX_NOTE_NAME, kNameSize) == 0) {
      ProductVersion version;
      for (std::size_t i = 0; i < version.size(); ++i)
        version[i] = Get<std::uint16_t>(&area[descAt + 2 * i]);
      return version;
    }
    if (end >= size) break;  // the last note may go without its final padding
    at = end;
  }
  return std::nullopt;
}

std::uint64_t NoteAlignment(std::uint64_t declared) {
  return declared == 8 ? 8 : 4;
}

// Walks a header table (sections or segments) and searches every note area it names.
template <class Entry>
std::optional<ProductVersion> SearchTable(const ElfFile& file, std::uint64_t tableAt,
                                          std::uint64_t count, std::uint64_t entrySize,
                                          std::size_t minimumEntry, Entry&& noteArea) {
  if (tableAt == 0 || count == 0 || count > kMaxHeaders || entrySize < minimumEntry ||
      count * entrySize > kMaxTable)
    return std::nullopt;
  std::vector<std::uint8_t> table;
  if (!file.Read(tableAt, count * entrySize, table)) return std::nullopt;
  std::vector<std::uint8_t> area;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t offset = 0, size = 0, alignment = 4;
    if (!noteArea(&table[i * entrySize], offset, size, alignment)) continue;
    if (size < 12 || size > kMaxNoteArea || !file.Read(offset, size, area)) continue;
    if (auto version = FindInNotes(area, NoteAlignment(alignment))) return version;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProductVersion> ReadVersionStamp(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer. Anything that is not a
  // regular file is refused before a byte is read.
  Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const ElfFile file(fd.get(), static_cast<std::uint64_t>(info.st_size));

  std::vector<std::uint8_t> header;
  if (!file.Read(0, kElfHeaderSize, header)) return std::nullopt;
  // "\x7F" "ELF", 64-bit class, little-endian data, version 1.
  if (std::memcmp(header.data(),
                  "\x7F"
                  "ELF",
                  4) != 0 ||
      header[4] != 2 || header[5] != 1 || header[6] != 1)
    return std::nullopt;

  // The section headers when there are any: a file whose table is out of bounds is corrupt, not
  // a reason to look elsewhere. Only a file without them (stripped of them) is searched through
  // the loader's view, its note segments.
  const auto sectionsAt = Get<std::uint64_t>(&header[0x28]);
  if (sectionsAt != 0) {
    const auto sectionSize = Get<std::uint16_t>(&header[0x3A]);
    const auto sectionCount = Get<std::uint16_t>(&header[0x3C]);
    return SearchTable(file, sectionsAt, sectionCount, sectionSize, kSectionHeaderSize,
                       [](const std::uint8_t* entry, std::uint64_t& offset, std::uint64_t& size,
                          std::uint64_t& alignment) {
                         if (Get<std::uint32_t>(entry + 4) != kSectionNote) return false;
                         offset = Get<std::uint64_t>(entry + 0x18);
                         size = Get<std::uint64_t>(entry + 0x20);
                         alignment = Get<std::uint64_t>(entry + 0x30);
                         return true;
                       });
  }
  const auto segmentsAt = Get<std::uint64_t>(&header[0x20]);
  const auto segmentSize = Get<std::uint16_t>(&header[0x36]);
  const auto segmentCount = Get<std::uint16_t>(&header[0x38]);
  return SearchTable(file, segmentsAt, segmentCount, segmentSize, kProgramHeaderSize,
                     [](const std::uint8_t* entry, std::uint64_t& offset, std::uint64_t& size,
                        std::uint64_t& alignment) {
                       if (Get<std::uint32_t>(entry) != kSegmentNote) return false;
                       offset = Get<std::uint64_t>(entry + 0x08);
                       size = Get<std::uint64_t>(entry + 0x20);
                       alignment = Get<std::uint64_t>(entry + 0x30);
                       return true;
                     });
}

}  // namespace sonnetrix
