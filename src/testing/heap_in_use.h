// Test support: the bytes the process's allocator has handed out and not yet taken back, for
// tests that a repeated operation gives its memory back. The sanitizers' allocators count for
// themselves; glibc's counts its arenas (mallinfo2).
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Part of both sanitizers' runtimes; GCC ships no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace dztest {

inline size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

}  // namespace dztest
