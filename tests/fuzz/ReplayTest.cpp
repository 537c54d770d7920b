// Replays every kept fuzz input (seeds and regressions under tests/fuzz/<harness>/) through the
// same harness functions the fuzzers run, so a fixed finding stays fixed in every build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "Harnesses.h"

namespace sonnetrix::fuzz {
namespace {

using Harness = void (*)(const std::uint8_t*, std::size_t);

struct Case {
  const char* folder;
  Harness harness;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.folder;
}

class Replay : public ::testing::TestWithParam<Case> {};

TEST_P(Replay, EveryKeptInputPasses) {
  const std::filesystem::path root =
      std::filesystem::path(SONNETRIX_FUZZ_CORPUS_DIR) / GetParam().folder;
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    SCOPED_TRACE(entry.path().string());
    GetParam().harness(bytes.data(), bytes.size());  // aborts on a failed property
    ++count;
  }
  EXPECT_GT(count, 0u) << "no inputs under " << root;
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Replay,
                         ::testing::Values(Case{"waveinfo", WaveInfo}, Case{"worker", Worker},
                                           Case{"ini", Ini}, Case{"intparse", IntParse},
                                           Case{"versionstamp", VersionStamp},
                                           Case{"sourcetags", SourceTags}),
                         [](const auto& info) { return std::string(info.param.folder); });

}  // namespace
}  // namespace sonnetrix::fuzz
