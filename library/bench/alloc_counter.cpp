#include "alloc_counter.hpp"

#include <malloc.h>


extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void __libc_free(void* p);
}

namespace pexar::bench {
namespace {

// Only the thread that started counting counts: the library works on its
// caller's thread, and the benchmark's own threads (the log drain, the bus
// monitor) are not the library's.
thread_local bool t_on = false;
thread_local Allocations t_counted;

void count(std::size_t size) {
  if (!t_on) return;
  ++t_counted.blocks;
  t_counted.bytes += size;
  if (size >= kLargeBlock) {
    ++t_counted.large_blocks;
    t_counted.large_bytes += size;
  }
}

}  // namespace

void start_counting_allocations() {
  t_counted = {};
  t_on = true;
}

Allocations stop_counting_allocations() {
  t_on = false;
  return t_counted;
}

}  // namespace pexar::bench

extern "C" {

void* malloc(std::size_t size) {
  pexar::bench::count(size);
  return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size) {
  pexar::bench::count(n * size);
  return __libc_calloc(n, size);
}

// A realloc that grows a block counts as a block of the new size.
void* realloc(void* p, std::size_t size) {
  if (p == nullptr || size > malloc_usable_size(p)) pexar::bench::count(size);
  return __libc_realloc(p, size);
}

void free(void* p) { __libc_free(p); }

}  // extern "C"
