/*
 * Replaces the program's malloc family with wrappers that record the size each call asks for and
 * then forward to glibc's own allocators, while free forwards without counting. Two scopes are
 * kept: thread_local counters of the thread that called start_counting_allocations(), and
 * process-wide relaxed atomics for blocks of kLargeBlock bytes or more on any thread. Counting
 * must be started and stopped on the same thread, because stop_counting_allocations() reads the
 * calling thread's t_counted.
 */
#include "alloc_counter.hpp"

#include <malloc.h>

#include <atomic>
#include <cerrno>

extern "C" {
// glibc's own entry points, called directly so that the wrappers below do not call themselves.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
void __libc_free(void* p);
}

namespace pexar::bench {
namespace {

// The thread that started counting counts all its blocks here.
thread_local bool t_on = false;
thread_local Allocations t_counted;

// Every thread counts its large blocks here while counting is on.
std::atomic<bool> g_on{false};
// Relaxed order is enough: these are totals read after counting stops, and they order no other
// memory.
std::atomic<std::size_t> g_large_blocks{0}, g_large_bytes{0};
std::atomic<std::size_t> g_in_place_blocks{0}, g_in_place_bytes{0};

// A request of 100,000 bytes adds one block and 100,000 bytes to both the totals and the large
// figures, since it is at least 65,536.
void count_thread(std::size_t size) {
  if (!t_on) return;
  ++t_counted.blocks;
  t_counted.bytes += size;
  if (size >= kLargeBlock) {
    ++t_counted.large_blocks;
    t_counted.large_bytes += size;
  }
}

void count_process(std::size_t size, bool in_place = false) {
  if (size < kLargeBlock || !g_on.load(std::memory_order_relaxed)) return;
  g_large_blocks.fetch_add(1, std::memory_order_relaxed);
  g_large_bytes.fetch_add(size, std::memory_order_relaxed);
  // In-place blocks are also in the large totals above, so they are always a subset of them.
  if (!in_place) return;
  g_in_place_blocks.fetch_add(1, std::memory_order_relaxed);
  g_in_place_bytes.fetch_add(size, std::memory_order_relaxed);
}

void count(std::size_t size) {
  count_thread(size);
  count_process(size);
}

}  // namespace

// The totals are zeroed before counting is switched on, so nothing from an earlier round is left
// in the new one.
void start_counting_allocations() {
  t_counted = {};
  g_large_blocks = 0;
  g_large_bytes = 0;
  g_in_place_blocks = 0;
  g_in_place_bytes = 0;
  g_on = true;
  t_on = true;
}

Allocations stop_counting_allocations() {
  t_on = false;
  g_on = false;
  Allocations a = t_counted;
  a.process_large_blocks = g_large_blocks;
  a.process_large_bytes = g_large_bytes;
  a.process_in_place_blocks = g_in_place_blocks;
  a.process_in_place_bytes = g_in_place_bytes;
  return a;
}

}  // namespace pexar::bench

extern "C" {

void* malloc(std::size_t size) {
  pexar::bench::count(size);
  return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size) {
  // Counted at the product of its arguments.
  pexar::bench::count(n * size);
  return __libc_calloc(n, size);
}

// The thread's counter takes a realloc that grows a block as a block of the new
// size; the process's takes every realloc of a large size, and tells apart those
// that keep their block.
void* realloc(void* p, std::size_t size) {
  // A null pointer makes realloc a fresh allocation; otherwise it counts as growing only above the
  // usable size, so asking for 70,000 bytes of a block with 80,000 usable is counted by the
  // process as in place and not at all by the thread.
  const bool grows = p == nullptr || size > malloc_usable_size(p);
  if (grows) pexar::bench::count_thread(size);
  pexar::bench::count_process(size, !grows);
  return __libc_realloc(p, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  pexar::bench::count(size);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  pexar::bench::count(size);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  // A bad alignment returns EINVAL before anything is counted: 24 passes the multiple-of-8 test on
  // 64-bit but fails the power-of-two test, since 24 & 23 is 16.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  pexar::bench::count(size);
  void* p = __libc_memalign(alignment, size);
  // A null result for a size of zero still succeeds.
  if (p == nullptr && size != 0) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(std::size_t size) {
  pexar::bench::count(size);
  return __libc_valloc(size);
}

void* pvalloc(std::size_t size) {
  pexar::bench::count(size);
  return __libc_pvalloc(size);
}

// Not counted: the figures are memory asked for, not memory held.
void free(void* p) { __libc_free(p); }

}  // extern "C"
