#pragma once

#include <string>

#include "conversion/ConvertThread.h"

namespace sonnetrix::test {

// A run's observer for tests that look only at what the run wrote.
class NullObserver : public ConvertObserver {
 public:
  void FileStarted(const std::string&) override {}
  void ProgressChanged(int, int) override {}
  void RunFinished() override {}
};

}  // namespace sonnetrix::test
