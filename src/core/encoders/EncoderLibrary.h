#pragma once

#include <string>
#include <type_traits>

#include "platform/Library.h"

namespace sonnetrix {

// An adapter's encoder library: loaded by file name from the adapter's folder (then the system's
// search), its functions resolved one by one, and whatever is missing reported in a message box
// under the adapter's caption. Owned by one adapter; unloads on destruction.
class EncoderLibrary {
 public:
  // Loads LibraryFileName(stem); a failure is reported as "Could not load <file> file".
  EncoderLibrary(const std::string& stem, const std::string& folder, const char* caption);

  explicit operator bool() const { return static_cast<bool>(library_); }

  // Looks up `name` into `slot`; when it is missing, reports "Could not found <name> library
  // function" and returns false. Chained with &&, only the first missing function is reported and
  // the rest are not looked up.
  template <class F>
  bool Resolve(F& slot, const char* name) {
    static_assert(std::is_pointer_v<F>);
    slot = library_.Function<F>(name);
    if (!slot) Report(std::string("Could not found ") + name + " library function");
    return slot != nullptr;
  }

  void Unload() { library_.Unload(); }

 private:
  void Report(const std::string& text) const;

  const char* caption_;
  SharedLibrary library_;
};

}  // namespace sonnetrix
