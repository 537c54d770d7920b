// Replaces the global operator new of the test executable to record the largest request.
#include "AllocationProbe.h"

#include <cstdlib>
#include <new>

namespace sonnetrix::test {

std::atomic<std::size_t>& LargestAllocation() {
  static std::atomic<std::size_t> largest{0};
  return largest;
}

}  // namespace sonnetrix::test

void* operator new(std::size_t size) {
  auto& largest = sonnetrix::test::LargestAllocation();
  std::size_t seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
