#pragma once

#include <string>

namespace sonnetrix {

// A per-user, per-name single-instance lock held for the life of the object (normally the process),
// kept as a file in the private run-time folder. A lock left by a crashed process does not count:
// the system drops it with the process.
class SingleInstanceLock {
 public:
  enum class State {
    Acquired,       // this object holds the lock
    HeldElsewhere,  // another living process of this user holds it
    Unavailable,    // no private run-time folder, or the lock file could not be used
  };

  explicit SingleInstanceLock(const std::string& name);
  // Removes the lock file while still holding the lock.
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  State Status() const { return state_; }
  bool Acquired() const { return state_ == State::Acquired; }
  // The run-time folder the lock lives in, with its trailing delimiter (empty when Unavailable
  // for want of one). Files that the holder offers to later starts belong beside it.
  const std::string& Folder() const { return folder_; }

 private:
  State state_ = State::Unavailable;
  std::string folder_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace sonnetrix
