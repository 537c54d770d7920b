#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace sonnetrix {

// The three kinds of modal message the application shows. Implementations may be called from any
// thread; a call returns once the user has dismissed the message (where there is a user).
class MessageService {
 public:
  virtual ~MessageService() = default;
  // Plain message with one OK button, captioned with the application's title.
  virtual void ShowMessage(const std::string& text) = 0;
  // Message box with its own caption, one OK button, no icon.
  virtual void MessageBox(const std::string& text, const std::string& caption) = 0;
  // The standard error box: application's title, error icon.
  virtual void ShowException(const std::string& text) = 0;
};

// The process-wide service. The caller keeps ownership and keeps it alive while any thread may use
// it. Until one is installed, messages go to stderr.
void SetMessageService(MessageService* service);
MessageService& Messages();

// The executable's file name cut at its first '.', every character after the first lower-cased.
std::string ApplicationTitle();

// Writes "Caption: text" lines to stderr; never blocks on a user. Serialised across threads.
class StderrMessages : public MessageService {
 public:
  void ShowMessage(const std::string& text) override;
  void MessageBox(const std::string& text, const std::string& caption) override;
  void ShowException(const std::string& text) override;

 private:
  void Write(const std::string& caption, const std::string& text);
  std::mutex mutex_;
};

// Keeps every message for inspection (tests). Thread-safe.
class RecordingMessages : public MessageService {
 public:
  enum class Kind { Plain, Box, Exception };
  struct Entry {
    Kind kind;
    std::string caption;  // the application's title for Plain and Exception
    std::string text;
    bool operator==(const Entry&) const = default;
  };

  void ShowMessage(const std::string& text) override;
  void MessageBox(const std::string& text, const std::string& caption) override;
  void ShowException(const std::string& text) override;

  std::vector<Entry> Entries() const;
  void Clear();

 private:
  void Add(Kind kind, const std::string& caption, const std::string& text);
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Installs a service for the lifetime of this object and restores the previous one afterwards.
class ScopedMessageService {
 public:
  explicit ScopedMessageService(MessageService& service);
  ~ScopedMessageService();
  ScopedMessageService(const ScopedMessageService&) = delete;
  ScopedMessageService& operator=(const ScopedMessageService&) = delete;

 private:
  MessageService* previous_;
};

}  // namespace sonnetrix
