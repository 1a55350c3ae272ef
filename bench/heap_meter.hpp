#pragma once
// The heap in use and its high-water mark for a benchmark program: every allocation of the process
// goes through the replaced operator new and delete below. Include it in one translation unit of a
// program only (each benchmark program is one).
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace heap_meter {

inline std::atomic<std::int64_t> live{0};
inline std::atomic<std::int64_t> peak{0};

inline void note_alloc(void* p) {
  if (!p) return;
  const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
  const auto now = live.fetch_add(size) + size;
  auto high = peak.load(std::memory_order_relaxed);
  while (now > high && !peak.compare_exchange_weak(high, now)) {
  }
}

inline void note_free(void* p) {
  if (p) live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}

// Starts a new high-water mark at what is in use now, and answers that amount.
inline std::int64_t reset_peak() {
  const auto now = live.load();
  peak.store(now);
  return now;
}

}  // namespace heap_meter

// The replacement pairs malloc with free throughout; the compiler only sees half of each pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  heap_meter::note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  heap_meter::note_free(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
