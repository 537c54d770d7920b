#pragma once

#include <string>

namespace sonnetrix {

// A per-user, per-name single-instance lock held for the life of the object (normally the process).
// A lock left by a crashed process does not count: the system drops it with the process.
class SingleInstanceLock {
 public:
  explicit SingleInstanceLock(const std::string& name);
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // False when another living process holds the lock, or the lock could not be taken at all.
  bool Acquired() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace sonnetrix
