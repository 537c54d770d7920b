// libFuzzer entry point: FUZZ_HARNESS names one function of Harnesses.h.
#include "Harnesses.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sonnetrix::fuzz::FUZZ_HARNESS(data, size);
  return 0;
}
