#pragma once

// sonnetrix-cli as a child process: arguments passed whole (no shell), standard output and errors
// captured in files (or closed, or pipes nobody reads), optional resource limits, exit status and
// peak memory.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/WavFixture.h"

namespace sonnetrix::test {

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct CliResult {
  int status = -1;  // exit status; -1 when killed by a signal
  int signal = 0;
  std::string out, err;
  long maxRssKiB = 0;
};

struct CliLimits {
  std::optional<rlim_t> fileSize;  // RLIMIT_FSIZE, with SIGXFSZ ignored so writes fail instead
  // A file system of `smallDiskBytes` (tmpfs) on the folder `smallDiskAt`, seen by the child alone
  // (its own mount namespace). A child that cannot have one exits with kNoSmallDisk.
  std::string smallDiskAt{};
  std::size_t smallDiskBytes = 0;
};

// Where the child's standard descriptors lead.
enum class CliStreams {
  Captured,        // stdin /dev/null; stdout and stderr into files
  Closed,          // 0, 1 and 2 closed, as `<&- >&- 2>&-` leaves them; nothing captured
  InAndErrClosed,  // 0 and 2 closed; stdout captured
  ErrReaderGone,   // stderr a pipe whose reader has closed, SIGPIPE at its default; stdout captured
  OutReaderGone,   // the same for stdout; stderr captured
};
// The exit status of a child that could not mount its small disk.
inline constexpr int kNoSmallDisk = 77;

class CliChild {
 public:
  explicit CliChild(const std::vector<std::string>& args, const CliLimits& limits = {},
                    CliStreams streams = CliStreams::Captured) {
    outPath_ = io_ / "out";
    errPath_ = io_ / "err";
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int null = open("/dev/null", O_RDONLY);
      dup2(out, 1);
      dup2(err, 2);
      dup2(null, 0);
      int pipeEnds[2];
      if (streams == CliStreams::Closed || streams == CliStreams::InAndErrClosed) {
        for (int fd : {0, 1, 2}) {
          if (fd != 1 || streams == CliStreams::Closed) close(fd);
        }
      } else if (streams != CliStreams::Captured && pipe(pipeEnds) == 0) {
        close(pipeEnds[0]);
        dup2(pipeEnds[1], streams == CliStreams::ErrReaderGone ? 2 : 1);
        close(pipeEnds[1]);
        signal(SIGPIPE, SIG_DFL);
      }
      for (int fd : {out, err, null}) close(fd);
      if (!limits.smallDiskAt.empty()) {
        const std::string size = "size=" + std::to_string(limits.smallDiskBytes);
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", limits.smallDiskAt.c_str(), "tmpfs", 0, size.c_str()) != 0) {
          _exit(kNoSmallDisk);
        }
      }
      if (limits.fileSize) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{*limits.fileSize, *limits.fileSize};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      std::vector<std::string> argv = {std::string(SONNETRIX_BIN_DIR) + "/sonnetrix-cli"};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      _exit(127);
    }
  }
  CliChild(const CliChild&) = delete;
  CliChild& operator=(const CliChild&) = delete;
  ~CliChild() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  // What the child has written to stderr so far.
  std::string ErrSoFar() const { return ReadFileBytes(errPath_); }

  CliResult Wait() {
    int status = 0;
    rusage usage{};
    wait4(pid_, &status, 0, &usage);
    waited_ = true;
    CliResult r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.out = ReadFileBytes(outPath_);
    r.err = ReadFileBytes(errPath_);
    r.maxRssKiB = usage.ru_maxrss;
    return r;
  }

 private:
  TempDir io_;
  std::string outPath_, errPath_;
  pid_t pid_ = -1;
  bool waited_ = false;
};

inline CliResult RunCli(const std::vector<std::string>& args, const CliLimits& limits = {},
                        CliStreams streams = CliStreams::Captured) {
  return CliChild(args, limits, streams).Wait();
}

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The encoder library of a format, where the build puts it. OGG output is optional until its
// library is part of the build.
inline bool EncoderBuilt(const std::string& format) {
  const char* file = format == "wma"   ? "/wmaudsdk.so"
                     : format == "ogg" ? "/vorbis.so"
                                       : "/lame_enc.so";
  return access((std::string(SONNETRIX_BIN_DIR) + file).c_str(), R_OK) == 0;
}

}  // namespace sonnetrix::test
