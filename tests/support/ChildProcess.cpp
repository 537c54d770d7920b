/*
 * Forks a child, runs a program in it and reports its exit status, signal, output and peak memory.
 * The child sets up its descriptors, then the small disk, the user and the limits, and calls execv
 * last. Its output goes to files in the object's own temporary folder, so the parent need not read
 * while it runs; Wait collects them after it ends. The shell helpers use popen instead.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace sonnetrix::test {

Child::Child(std::vector<std::string> argv, const ChildLimits& limits, ChildStreams streams) {
  outPath_ = io_ / "out";
  errPath_ = io_ / "err";
  pid_ = fork();
  if (pid_ == 0) {
    // Opened before the user and the file size limit change; the descriptors stay usable
    // afterwards.
    const int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = open("/dev/null", O_RDONLY);
    dup2(out, 1);
    dup2(err, 2);
    dup2(null, 0);
    int pipeEnds[2];
    if (streams == ChildStreams::Closed || streams == ChildStreams::InAndErrClosed) {
      for (int fd : {0, 1, 2}) {
        if (fd != 1 || streams == ChildStreams::Closed) close(fd);
      }
    } else if (streams != ChildStreams::Captured && pipe(pipeEnds) == 0) {
      // The pipe is made in the child, so closing this end leaves no reader anywhere and writes
      // raise SIGPIPE.
      close(pipeEnds[0]);
      dup2(pipeEnds[1], streams == ChildStreams::ErrReaderGone ? 2 : 1);
      close(pipeEnds[1]);
      // An ignored signal stays ignored across exec, so a setting inherited from the test process
      // must be undone.
      signal(SIGPIPE, SIG_DFL);
    }
    for (int fd : {out, err, null}) close(fd);
    if (!limits.smallDiskAt.empty()) {
      const std::string size = "size=" + std::to_string(limits.smallDiskBytes);
      // Mounts are made private first, or the tmpfs could propagate out of the new namespace. This
      // needs privileges, so it precedes the change of user.
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", limits.smallDiskAt.c_str(), "tmpfs", 0, size.c_str()) != 0) {
        _exit(kNoSmallDisk);
      }
    }
    // The user goes last: without root's rights the groups could no longer be changed.
    if (limits.user &&
        (setgroups(0, nullptr) != 0 || setresgid(*limits.user, *limits.user, *limits.user) != 0 ||
         setresuid(*limits.user, *limits.user, *limits.user) != 0)) {
      _exit(126);
    }
    if (limits.alarmSeconds) alarm(limits.alarmSeconds);
    if (limits.fileSize) {
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{*limits.fileSize, *limits.fileSize};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
}

Child::~Child() {
  // After Wait the pid may belong to another process, so it must not be signalled. The waitpid
  // here reaps the killed child.
  if (pid_ > 0 && !waited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string Child::ErrSoFar() const {
  return ReadFileBytes(errPath_);
}

ChildResult Child::Wait() {
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this child alone, not a maximum over all children so far.
  wait4(pid_, &status, 0, &usage);
  waited_ = true;
  ChildResult r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  r.out = ReadFileBytes(outPath_);
  r.err = ReadFileBytes(errPath_);
  r.maxRssKiB = usage.ru_maxrss;
  return r;
}

ChildResult RunProgram(const std::vector<std::string>& argv, const ChildLimits& limits,
                       ChildStreams streams) {
  return Child(argv, limits, streams).Wait();
}

std::string CliPath() {
  return std::string(SONNETRIX_BIN_DIR) + "/sonnetrix-cli";
}

namespace {
std::vector<std::string> CliArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {CliPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}
}  // namespace

CliChild::CliChild(const std::vector<std::string>& args, const ChildLimits& limits,
                   ChildStreams streams)
    : Child(CliArgv(args), limits, streams) {}

CliResult RunCli(const std::vector<std::string>& args, const CliLimits& limits,
                 CliStreams streams) {
  return CliChild(args, limits, streams).Wait();
}

ShellResult RunCliInShell(const std::string& prefix, const std::vector<std::string>& args) {
  // exec replaces the shell, so the status is the program's own and limits set in `prefix` apply
  // to it.
  std::string command = prefix + " exec " + Quote(CliPath());
  for (const std::string& arg : args) command += " " + Quote(arg);
  return Shell(command + " </dev/null");
}

bool EncoderBuilt(const std::string& format) {
  // Any format other than "wma" and "ogg" is checked as the mp3 encoder.
  const char* file = format == "wma"   ? "/wmaudsdk.so"
                     : format == "ogg" ? "/vorbis.so"
                                       : "/lame_enc.so";
  return access((std::string(SONNETRIX_BIN_DIR) + file).c_str(), R_OK) == 0;
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  // A quote closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

ShellResult Shell(const std::string& command) {
  ShellResult r;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return r;
  std::array<char, 4096> chunk{};
  while (std::size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) {
    r.output.append(chunk.data(), n);
  }
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A file that cannot be opened gives an empty string.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // Advancing by one counts overlapping matches: "aa" occurs twice in "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace sonnetrix::test
