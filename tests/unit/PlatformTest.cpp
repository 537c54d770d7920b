#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "support/FakeLibraries.h"
#include "platform/InputFile.h"
#include "platform/Library.h"
#include "platform/Messages.h"
#include "platform/OutputFile.h"
#include "platform/Paths.h"
#include "support/WavFixture.h"

namespace sonnetrix {
namespace {

TEST(Paths, NameFolderAndExtension) {
  struct Case {
    const char *path, *name, *folder, *ext, *asMp3;
  };
  const Case cases[] = {
      {"/music/a.wav", "a.wav", "/music/", ".wav", "/music/a.mp3"},
      {"/music/take.one.wav", "take.one.wav", "/music/", ".wav", "/music/take.one.mp3"},
      {"/music/take", "take", "/music/", "", "/music/take.mp3"},
      {"/a.b/c", "c", "/a.b/", "", "/a.b/c.mp3"},
      {"/x/My Song 'live' \"é\".WAV", "My Song 'live' \"é\".WAV", "/x/", ".WAV",
       "/x/My Song 'live' \"é\".mp3"},
      {"/x/-dash.wav", "-dash.wav", "/x/", ".wav", "/x/-dash.mp3"},
      {"plain.wav", "plain.wav", "", ".wav", "plain.mp3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ExtractFileName(c.path), c.name);
    EXPECT_EQ(ExtractFilePath(c.path), c.folder);
    EXPECT_EQ(ExtractFileExt(c.path), c.ext);
    EXPECT_EQ(ChangeFileExt(c.path, ".mp3"), c.asMp3);
    EXPECT_EQ(ExtractFilePath(c.path) + ExtractFileName(c.path), c.path);
  }
  EXPECT_EQ(IncludeTrailingPathDelimiter("/out"), "/out/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/out/"), "/out/");
  EXPECT_EQ(IncludeTrailingPathDelimiter(""), "/");
}

TEST(Paths, ExecutableFolderAndTitle) {
  EXPECT_EQ(ExeDir(), std::string(SONNETRIX_BIN_DIR) + "/");
  EXPECT_EQ(ApplicationTitle(), "platform-test");
}

TEST(Paths, SameFileThroughLinks) {
  test::TempDir dir;
  std::ofstream(dir / "a.wav") << "x";
  std::ofstream(dir / "b.wav") << "x";
  std::filesystem::create_symlink(dir / "a.wav", dir / "link.mp3");
  std::filesystem::create_hard_link(dir / "a.wav", dir / "hard.mp3");
  EXPECT_TRUE(SameFile(dir / "a.wav", dir / "link.mp3"));
  EXPECT_TRUE(SameFile(dir / "a.wav", dir / "hard.mp3"));
  EXPECT_TRUE(SameFile(dir / "a.wav", dir.path().string() + "/./a.wav"));
  EXPECT_FALSE(SameFile(dir / "a.wav", dir / "b.wav"));
  EXPECT_FALSE(SameFile(dir / "a.wav", dir / "missing.mp3"));
}

TEST(OutputFile, WritesEverythingInOrder) {
  test::TempDir dir;
  OutputFile file;
  ASSERT_TRUE(file.Create(dir / "out.bin"));
  std::vector<std::uint8_t> expected;
  // Small writes are gathered, large ones go straight to the file: sizes on both sides of the
  // buffer's, with and without gathered bytes before them.
  std::uint8_t mark = 0;
  for (std::size_t size : {3u, 70000u, 10u, 65536u, 1u, 32768u, 32767u, 2u, 32768u, 32766u}) {
    std::vector<std::uint8_t> block(size, ++mark);
    ASSERT_TRUE(file.Write(block));
    expected.insert(expected.end(), block.begin(), block.end());
  }
  ASSERT_TRUE(file.Close());
  std::ifstream in(dir / "out.bin", std::ios::binary);
  std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, expected);
}

TEST(OutputFile, ReportsPlacesThatCannotBeWritten) {
  test::TempDir dir;
  std::ofstream(dir / "regular") << "x";
  std::filesystem::create_directory(dir / "folder");
  OutputFile file;
  EXPECT_FALSE(file.Create(dir / "regular/under.mp3"));  // a path under a regular file
  EXPECT_FALSE(file.Create(dir / "folder"));             // a name that is a folder
  // A full disk: every write reaches the device only when the buffer is flushed.
  ASSERT_TRUE(file.Create("/dev/full"));
  std::vector<std::uint8_t> block(1000, 1);
  file.Write(block);
  EXPECT_FALSE(file.Close());
  EXPECT_TRUE(file.Failed());
}

TEST(InputFile, RefusesFoldersAndSkipsToTheEnd) {
  test::TempDir dir;
  InputFile in;
  EXPECT_FALSE(in.Open(dir.path().string()));
  std::ofstream(dir / "f") << "0123456789";
  ASSERT_TRUE(in.Open(dir / "f"));
  EXPECT_EQ(in.Skip(4), 4u);
  std::uint8_t byte = 0;
  ASSERT_TRUE(in.ReadByte(byte));
  EXPECT_EQ(byte, '4');
  EXPECT_EQ(in.Skip(100), 5u);
  EXPECT_FALSE(in.ReadByte(byte));
}

TEST(SharedLibrary, LoadsFromTheGivenFolderOnly) {
  SharedLibrary fake = SharedLibrary::Load("lame_enc.so", test::FakeDir("recorder"));
  ASSERT_TRUE(fake);
  EXPECT_NE(fake.Symbol("fake_lame_log"), nullptr);
  EXPECT_EQ(fake.Symbol("noSuchFunction"), nullptr);
  test::TempDir empty;
  EXPECT_FALSE(SharedLibrary::Load("lame_enc.so", empty.path().string()));
  EXPECT_EQ(LibraryFileName("vorbis"), "vorbis.so");
}

}  // namespace
}  // namespace sonnetrix
