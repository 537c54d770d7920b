#pragma once

#include <atomic>
#include <cstddef>

namespace sonnetrix::test {

// The largest single allocation through operator new since the counter was last reset. Only
// test executables that link AllocationProbe.cpp count; elsewhere it stays 0.
std::atomic<std::size_t>& LargestAllocation();

}  // namespace sonnetrix::test
