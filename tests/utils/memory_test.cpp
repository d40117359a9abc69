#include "utils/memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace {

// Through a volatile pointer: the compiler may not drop or move the calls.
void* (*volatile allocate)(size_t) = std::malloc;
void (*volatile release)(void*) = std::free;

size_t mapped_bytes() { return mallinfo2().hblkhd; }

}  // namespace

// A long recording frees a large buffer; the next, shorter one must still get
// blocks of their own, not pages inside a thread's heap that stay with it.
TEST(Memory, LargeBlocksKeepTheirOwnMappingsAfterALargerOneIsFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's";
#endif
  murmex::memory::keep_large_blocks_returnable();
  void* long_recording = allocate(24u << 20);
  std::memset(long_recording, 1, 24u << 20);
  release(long_recording);

  for (size_t size : {murmex::memory::kLargeBlock, size_t{1} << 20, size_t{8} << 20}) {
    const size_t before = mapped_bytes();
    void* next = allocate(size);
    std::memset(next, 1, size);
    const size_t with = mapped_bytes();
    release(next);
    EXPECT_GE(with - before, size) << size << " bytes came from a heap";
    EXPECT_EQ(mapped_bytes(), before) << size;
  }
}
