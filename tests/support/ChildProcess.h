#pragma once

// Programs run by tests as child processes: sonnetrix-cli and the tools that check its outputs.
// A Child gets its arguments whole (no shell), standard input on /dev/null, standard output and
// errors in files (or closed, or pipes nobody reads), optional resource limits, and reports exit
// status and peak memory. Shell runs a
// command line through sh when a test needs redirections or pipes.

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/WavFixture.h"

namespace sonnetrix::test {

struct ChildResult {
  int status = -1;  // exit status; -1 when killed by a signal
  int signal = 0;
  std::string out, err;
  long maxRssKiB = 0;
};

struct ChildLimits {
  std::optional<rlim_t> fileSize;  // RLIMIT_FSIZE, with SIGXFSZ ignored so writes fail instead
  // A file system of `smallDiskBytes` (tmpfs) on the folder `smallDiskAt`, seen by the child alone
  // (its own mount namespace). A child that cannot have one exits with kNoSmallDisk.
  std::string smallDiskAt{};
  std::size_t smallDiskBytes = 0;
  // Run as this user and group, without supplementary groups; a child that cannot exits with 126.
  std::optional<uid_t> user{};
  // SIGALRM after this many seconds (kept across exec), so a hung child cannot hang the test.
  unsigned alarmSeconds = 0;
};

// Where the child's standard descriptors lead.
enum class ChildStreams {
  Captured,        // stdin /dev/null; stdout and stderr into files
  Closed,          // 0, 1 and 2 closed, as `<&- >&- 2>&-` leaves them; nothing captured
  InAndErrClosed,  // 0 and 2 closed; stdout captured
  ErrReaderGone,   // stderr a pipe whose reader has closed, SIGPIPE at its default; stdout captured
  OutReaderGone,   // the same for stdout; stderr captured
};
// The exit status of a child that could not mount its small disk.
inline constexpr int kNoSmallDisk = 77;

class Child {
 public:
  // argv[0] is the program's path.
  explicit Child(std::vector<std::string> argv, const ChildLimits& limits = {},
                 ChildStreams streams = ChildStreams::Captured);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills a child not waited for.
  ~Child();

  pid_t pid() const { return pid_; }
  // What the child has written to stderr so far.
  std::string ErrSoFar() const;
  ChildResult Wait();

 private:
  TempDir io_;
  std::string outPath_, errPath_;
  pid_t pid_ = -1;
  bool waited_ = false;
};

ChildResult RunProgram(const std::vector<std::string>& argv, const ChildLimits& limits = {},
                       ChildStreams streams = ChildStreams::Captured);

// sonnetrix-cli from the build (build/bin), with `args` after its name.
std::string CliPath();
class CliChild : public Child {
 public:
  explicit CliChild(const std::vector<std::string>& args, const ChildLimits& limits = {},
                    ChildStreams streams = ChildStreams::Captured);
};
using CliResult = ChildResult;
using CliLimits = ChildLimits;
using CliStreams = ChildStreams;
CliResult RunCli(const std::vector<std::string>& args, const CliLimits& limits = {},
                 CliStreams streams = CliStreams::Captured);

// The encoder library of a format ("mp3", "wma", "ogg") is where the build puts it.
bool EncoderBuilt(const std::string& format);

struct ShellResult {
  int status = -1;
  std::string output;  // stdout and stderr together
};
// `s` as one single-quoted shell word.
std::string Quote(const std::string& s);
// Runs `command` through sh -c and collects what it printed.
ShellResult Shell(const std::string& command);
// sonnetrix-cli as a user runs it from a shell: `prefix` (assignments, `ulimit ...;`) comes before
// exec'ing it with `args`, standard input on /dev/null. The output is all it printed.
ShellResult RunCliInShell(const std::string& prefix, const std::vector<std::string>& args);

std::string ReadFileBytes(const std::string& path);
bool Contains(const std::string& text, const std::string& part);
std::size_t CountOf(const std::string& text, const std::string& part);

}  // namespace sonnetrix::test
