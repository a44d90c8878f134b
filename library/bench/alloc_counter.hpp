// Counts the heap memory the calling thread asks for while counting is on:
// every malloc, calloc and growing realloc, in all and in blocks of 64 KiB or more.
// Linking alloc_counter.cpp into a program replaces its malloc family with thin
// wrappers over glibc's own; only benchmarks link it.
#pragma once

#include <cstddef>

namespace pexar::bench {

inline constexpr std::size_t kLargeBlock = 64 * 1024;

struct Allocations {
  std::size_t blocks = 0, bytes = 0;              // all
  std::size_t large_blocks = 0, large_bytes = 0;  // blocks of kLargeBlock bytes or more
};

// Starts counting on this thread from zero / stops and returns what was counted.
void start_counting_allocations();
Allocations stop_counting_allocations();

}  // namespace pexar::bench
