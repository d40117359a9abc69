#pragma once
// The allocator's side of a program that runs all day: a dictation's
// recording, its decoded audio and its features are megabytes each, made on
// whichever thread handles them, and must go back to the system once the
// dictation is over.
#include <cstddef>

namespace murmex::memory {

// Blocks of at least this size get mappings of their own.
inline constexpr size_t kLargeBlock = 256 * 1024;

// Serves every block of kLargeBlock or more from its own mapping, returned to
// the system when freed. glibc otherwise raises that threshold to the size of
// every large block freed (up to 32 MB), after which a long recording's
// buffers land inside the heaps of the threads that made them, which keep
// their pages. Call once, early.
void keep_large_blocks_returnable();

// Hands the free pages of every thread's heap back to the system, on the
// blocking pool (it takes tens of milliseconds): the small blocks a
// dictation freed sit between others that live on.
void return_free_pages_later();

}  // namespace murmex::memory
