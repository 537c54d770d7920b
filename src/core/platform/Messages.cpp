/*
 * Routes messages to the installed service through one atomic pointer shared by all threads.
 * Messages() loads it on each call and falls back to a stderr writer while it is null, so
 * installing null brings the fallback back. The stderr and recording services each serialise their
 * work with their own mutex.
 */
#include "platform/Messages.h"

#include <atomic>
#include <cctype>
#include <cstdio>

#include "platform/Paths.h"

namespace sonnetrix {

namespace {

StderrMessages& FallbackService() {
  static StderrMessages service;
  return service;
}

std::atomic<MessageService*> currentService{nullptr};

}  // namespace

void SetMessageService(MessageService* service) {
  currentService.store(service);
}

MessageService& Messages() {
  MessageService* service = currentService.load();
  return service ? *service : FallbackService();
}

std::string ApplicationTitle() {
  std::string name = ExtractFileName(ExePath());
  // Without a '.', find returns npos and the whole name is kept. "MyTool.v2.bin" becomes "MyTool",
  // then "Mytool" after the loop.
  name = name.substr(0, name.find('.'));
  for (std::size_t i = 1; i < name.size(); ++i) {
    // The unsigned char cast is needed because tolower is undefined for negative values other than
    // EOF.
    name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  }
  return name;
}

void StderrMessages::ShowMessage(const std::string& text) {
  Write(ApplicationTitle(), text);
}
void StderrMessages::MessageBox(const std::string& text, const std::string& caption) {
  Write(caption, text);
}
void StderrMessages::ShowException(const std::string& text) {
  Write(ApplicationTitle(), text);
}

void StderrMessages::Write(const std::string& caption, const std::string& text) {
  std::lock_guard lock(mutex_);
  std::string line = caption + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void RecordingMessages::ShowMessage(const std::string& text) {
  Add(Kind::Plain, ApplicationTitle(), text);
}
void RecordingMessages::MessageBox(const std::string& text, const std::string& caption) {
  Add(Kind::Box, caption, text);
}
void RecordingMessages::ShowException(const std::string& text) {
  Add(Kind::Exception, ApplicationTitle(), text);
}

void RecordingMessages::Add(Kind kind, const std::string& caption, const std::string& text) {
  std::lock_guard lock(mutex_);
  entries_.push_back({kind, caption, text});
}

std::vector<RecordingMessages::Entry> RecordingMessages::Entries() const {
  std::lock_guard lock(mutex_);
  // The copy is made under the lock, so the caller can walk it while other threads keep adding.
  return entries_;
}

void RecordingMessages::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

// Installs the new service and fetches the old one in one atomic step. Nested scopes must end in
// reverse order, or a stale pointer is restored.
ScopedMessageService::ScopedMessageService(MessageService& service)
    : previous_(currentService.exchange(&service)) {}

ScopedMessageService::~ScopedMessageService() {
  currentService.store(previous_);
}

}  // namespace sonnetrix
