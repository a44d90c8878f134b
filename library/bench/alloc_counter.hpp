// Counts the heap memory asked for while counting is on, two ways:
//  - the calling thread's: every malloc and calloc and every growing realloc of
//    the thread that started counting, in all and in blocks of 64 KiB or more;
//  - the whole process's: every call of the malloc family on any thread (malloc,
//    calloc, realloc, posix_memalign, aligned_alloc, memalign, valloc, pvalloc)
//    asking for 64 KiB or more, each counted at the size it asks for; apart, the
//    part of it that reallocs asked for without growing their block (glibc
//    keeps such a block where it is: no new memory).
// Linking alloc_counter.cpp into a program replaces its malloc family with thin
// wrappers over glibc's own; only benchmarks link it.
#pragma once

#include <cstddef>

namespace pexar::bench {

inline constexpr std::size_t kLargeBlock = 64 * 1024;

struct Allocations {
  // The calling thread's.
  std::size_t blocks = 0, bytes = 0;              // all
  std::size_t large_blocks = 0, large_bytes = 0;  // blocks of kLargeBlock bytes or more
  // The whole process's blocks of kLargeBlock bytes or more.
  std::size_t process_large_blocks = 0, process_large_bytes = 0;
  // Of them, reallocs that did not grow their block.
  std::size_t process_in_place_blocks = 0, process_in_place_bytes = 0;
};

// Starts counting from zero / stops and returns what was counted.
void start_counting_allocations();
Allocations stop_counting_allocations();

}  // namespace pexar::bench
