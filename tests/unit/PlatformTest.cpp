#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include "platform/InputFile.h"
#include "platform/Library.h"
#include "platform/Messages.h"
#include "platform/OutputFile.h"
#include "platform/Paths.h"
#include "support/FakeLibraries.h"
#include "support/FileSizeLimit.h"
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

// Two names lead to one file before it exists when one is a link to nothing yet: a file created
// through the link lands at its target. Their resolved paths must agree.
TEST(Paths, ResolvedPathFollowsLinksToWhatDoesNotExistYet) {
  test::TempDir dir;
  namespace fs = std::filesystem;
  fs::create_directories(dir / "d1");
  fs::create_directories(dir / "d2");
  fs::create_directory_symlink(dir / "d2", dir / "via");
  fs::create_symlink("../d2/a.mp3", dir / "d1/a.mp3");     // relative
  fs::create_symlink(dir / "d2/b.mp3", dir / "d1/b.mp3");  // absolute
  fs::create_symlink("c2.mp3", dir / "d1/c.mp3");          // a chain of two
  fs::create_symlink("../via/c.mp3", dir / "d1/c2.mp3");   // ...through a linked folder
  fs::create_symlink("loop.mp3", dir / "d1/loop.mp3");     // never resolves
  const std::string d2 = fs::canonical(dir / "d2").string();
  struct Case {
    std::string path, resolved;
  };
  const Case cases[] = {
      {dir / "d1/a.mp3", d2 + "/a.mp3"},      {dir / "d1/b.mp3", d2 + "/b.mp3"},
      {dir / "d1/c.mp3", d2 + "/c.mp3"},      {dir / "d1/../d1/a.mp3", d2 + "/a.mp3"},
      {dir / "via/new.mp3", d2 + "/new.mp3"},  // a new name: the folder resolved, the name kept
  };
  for (const Case& c : cases) EXPECT_EQ(ResolvedPath(c.path), c.resolved) << c.path;
  EXPECT_FALSE(ResolvedPath(dir / "d1/loop.mp3").empty());  // returns, whatever it gives

  // Once the target exists, the link and the target are one file.
  std::ofstream(dir / "d2/a.mp3") << "x";
  EXPECT_EQ(ResolvedPath(dir / "d1/a.mp3"), d2 + "/a.mp3");
  EXPECT_TRUE(SameFile(dir / "d1/a.mp3", dir / "d2/a.mp3"));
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
  EXPECT_EQ(file.CreateError(), "Not a directory");
  EXPECT_FALSE(file.Create(dir / "folder"));  // a name that is a folder
  EXPECT_EQ(file.CreateError(), "Is a directory");
  // A full disk: the bytes reach the file only when the buffer is flushed.
  ASSERT_TRUE(file.Create(dir / "full.mp3"));
  EXPECT_EQ(file.CreateError(), "");
  std::vector<std::uint8_t> block(1000, 1);
  {
    test::ScopedFileSizeLimit limit(100);
    EXPECT_TRUE(file.Write(block));
    EXPECT_FALSE(file.Close());
  }
  EXPECT_TRUE(file.Failed());
}

// Only a regular file or a new name is written. A FIFO is refused at once, with or without a
// reader (whose end sees nothing), and so are devices, also through a link.
TEST(OutputFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  test::TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo.mp3").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((dir / "read.mp3").c_str(), 0600), 0);
  const int reader = open((dir / "read.mp3").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::filesystem::create_symlink("/dev/null", dir / "null.mp3");
  for (const std::string& path :
       {dir / "fifo.mp3", dir / "read.mp3", dir / "null.mp3", std::string("/dev/full")}) {
    SCOPED_TRACE(path);
    auto created = std::async(std::launch::async, [&path] {
      OutputFile file;
      const bool made = file.Create(path);
      return std::pair(made, file.CreateError());
    });
    if (created.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      const int unblock = open((dir / "fifo.mp3").c_str(), O_RDONLY | O_NONBLOCK);
      created.wait();
      close(unblock);
      FAIL() << "the open blocked on a FIFO";
    }
    EXPECT_EQ(created.get(), std::pair(false, std::string("not a regular file")));
  }
  char byte = 0;
  EXPECT_EQ(read(reader, &byte, 1), 0);  // the writer came and went without a byte
  close(reader);
  struct stat info {};
  ASSERT_EQ(lstat((dir / "fifo.mp3").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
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
