#include "support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace sonnetrix::test {

Child::Child(std::vector<std::string> argv, const ChildLimits& limits) {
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
    if (limits.fileSize) {
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{*limits.fileSize, *limits.fileSize};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
}

Child::~Child() {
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

ChildResult RunProgram(const std::vector<std::string>& argv, const ChildLimits& limits) {
  return Child(argv, limits).Wait();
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

CliChild::CliChild(const std::vector<std::string>& args, const ChildLimits& limits)
    : Child(CliArgv(args), limits) {}

CliResult RunCli(const std::vector<std::string>& args, const CliLimits& limits) {
  return CliChild(args, limits).Wait();
}

bool EncoderBuilt(const std::string& format) {
  const char* file = format == "wma"   ? "/wmaudsdk.so"
                     : format == "ogg" ? "/vorbis.so"
                                       : "/lame_enc.so";
  return access((std::string(SONNETRIX_BIN_DIR) + file).c_str(), R_OK) == 0;
}

std::string Quote(const std::string& s) {
  std::string q = "'";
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
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace sonnetrix::test
