// The product version stamp: read from the built wmaudsdk.so, and nothing from anything else.
#include <gtest/gtest.h>

#include <libavcodec/version.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "VersionNote.h"
#include "platform/VersionStamp.h"
#include "support/WavFixture.h"

namespace sonnetrix {
namespace {

const std::string kWmaudsdk = SONNETRIX_BIN_DIR "/wmaudsdk.so";
const ProductVersion kBuilt = {LIBAVCODEC_VERSION_MAJOR, LIBAVCODEC_VERSION_MINOR,
                               LIBAVCODEC_VERSION_MICRO, 1};

std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void Save(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

template <class T>
void Put(std::vector<std::uint8_t>& bytes, std::size_t at, T value) {
  if (bytes.size() < at + sizeof value) bytes.resize(at + sizeof value);
  std::memcpy(&bytes[at], &value, sizeof value);
}

// Where our note's header starts in the file: 12 bytes before its name.
std::size_t NoteAt(const std::vector<std::uint8_t>& bytes) {
  const char name[] = SONNETRIX_NOTE_NAME;
  auto it = std::search(bytes.begin(), bytes.end(), name, name + sizeof name);
  return it == bytes.end() ? 0 : static_cast<std::size_t>(it - bytes.begin()) - 12;
}

TEST(VersionStamp, TheBuiltLibraryCarriesTheCodecVersionAndOurRevision) {
  EXPECT_EQ(ReadVersionStamp(kWmaudsdk), kBuilt);
}

TEST(VersionStamp, NothingFromFilesWithoutAWellFormedStamp) {
  test::TempDir dir;
  const std::vector<std::uint8_t> good = ReadAll(kWmaudsdk);
  const std::size_t note = NoteAt(good);
  ASSERT_GT(note, 0u);
  struct Case {
    const char* name;
    std::size_t at;
    std::uint64_t value;
    int size;
  };
  const Case corruptions[] = {
      {"magic", 1, 'X', 1},
      {"32-bit class", 4, 1, 1},
      {"big-endian", 5, 2, 1},
      {"section table past the end", 0x28, good.size() - 8, 8},
      {"section table offset wraps", 0x28, ~std::uint64_t{0} - 10, 8},
      {"short section entries", 0x3A, 8, 2},
      {"note name size", note, 0xFFFFFFF0, 4},
      {"note descriptor size", note + 4, 0xFFFFFFFC, 4},
      {"note descriptor too short", note + 4, 4, 4},
      {"note type", note + 8, 1, 4},
  };
  for (const Case& c : corruptions) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = good;
    std::memcpy(&bytes[c.at], &c.value, c.size);
    Save(dir / "bad.so", bytes);
    EXPECT_EQ(ReadVersionStamp(dir / "bad.so"), std::nullopt);
  }
  for (std::size_t size : {std::size_t{0}, std::size_t{10}, std::size_t{64}, note + 20,
                           good.size() / 2, good.size() - 1}) {
    SCOPED_TRACE(size);
    Save(dir / "short.so", std::vector<std::uint8_t>(good.begin(), good.begin() + size));
    EXPECT_EQ(ReadVersionStamp(dir / "short.so"), std::nullopt);
  }
  // Unstamped library, missing file, folder, FIFO (must not wait for a writer), device.
  mkfifo((dir / "fifo").c_str(), 0600);
  for (const std::string& path : {std::string(SONNETRIX_BIN_DIR "/lame_enc.so"), dir / "missing.so",
                                  dir.path().string(), dir / "fifo", std::string("/dev/zero")}) {
    EXPECT_EQ(ReadVersionStamp(path), std::nullopt) << path;
  }
}

// Random damage anywhere in the headers or the note: never a crash or a read out of bounds (run
// under a sanitizer to see the latter), and never a version other than the true one.
TEST(VersionStamp, RandomDamageGivesTheVersionOrNothing) {
  test::TempDir dir;
  const std::vector<std::uint8_t> good = ReadAll(kWmaudsdk);
  const std::size_t note = NoteAt(good);
  const std::uint64_t sections = [&] {
    std::uint64_t v;
    std::memcpy(&v, &good[0x28], 8);
    return v;
  }();
  std::mt19937 random(8);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::uint8_t> bytes = good;
    for (int flips = 0; flips < 4; ++flips) {
      // Aim at the ELF header, the note, or the section header table.
      const std::size_t regions[][2] = {{0, 64}, {note, 32}, {sections, good.size() - sections}};
      const auto& region = regions[random() % 3];
      bytes[region[0] + random() % region[1]] ^= static_cast<std::uint8_t>(1u << (random() % 8));
    }
    Save(dir / "x.so", bytes);
    const auto version = ReadVersionStamp(dir / "x.so");
    if (version && *version != kBuilt) {
      // A flipped bit inside the four numbers themselves is a well-formed stamp of other values.
      EXPECT_NE(std::memcmp(&bytes[note + 24], &good[note + 24], 8), 0) << round;
    }
  }
}

// A file without section headers is read through its note segments; notes before ours may be
// 8-aligned (as ELF64 property notes are).
TEST(VersionStamp, NoteSegmentsOfAFileWithoutSectionHeaders) {
  std::vector<std::uint8_t> elf(64, 0);
  std::memcpy(elf.data(),
              "\x7F"
              "ELF\x02\x01\x01",
              7);
  Put<std::uint64_t>(elf, 0x20, 64);  // program headers right after the ELF header
  Put<std::uint16_t>(elf, 0x36, 56);
  Put<std::uint16_t>(elf, 0x38, 2);
  const std::size_t first = 64 + 2 * 56, second = first + 32;
  elf.resize(second + 32);
  auto segment = [&elf](std::size_t at, std::uint64_t offset, std::uint64_t size,
                        std::uint64_t align) {
    Put<std::uint32_t>(elf, at, 4);  // PT_NOTE
    Put<std::uint64_t>(elf, at + 0x08, offset);
    Put<std::uint64_t>(elf, at + 0x20, size);
    Put<std::uint64_t>(elf, at + 0x30, align);
  };
  // An 8-aligned area: "GNU" (name padded to 8 with the header) and a 12-byte descriptor padded
  // to 16, then our note, which is only found when the padding is counted right.
  segment(64, first, 32 + 32, 8);
  segment(64 + 56, 0, 0, 4);  // an empty note segment
  Put<std::uint32_t>(elf, first, 4);
  Put<std::uint32_t>(elf, first + 4, 12);
  Put<std::uint32_t>(elf, first + 8, 5);
  std::memcpy(&elf[first + 12], "GNU", 4);
  Put<std::uint32_t>(elf, second, 10);
  Put<std::uint32_t>(elf, second + 4, 8);
  Put<std::uint32_t>(elf, second + 8, SONNETRIX_NOTE_PRODUCT_VERSION);
  std::memcpy(&elf[second + 12], SONNETRIX_NOTE_NAME, 10);
  for (int i = 0; i < 4; ++i) Put<std::uint16_t>(elf, second + 24 + 2 * i, 10 + i);
  test::TempDir dir;
  Save(dir / "bare.so", elf);
  EXPECT_EQ(ReadVersionStamp(dir / "bare.so"), (ProductVersion{10, 11, 12, 13}));
}

}  // namespace
}  // namespace sonnetrix
