/*
 * Tunes glibc's malloc: a fixed mapping threshold for large blocks, and a trim posted to the pool
 * so the caller never waits.
 */
#include "utils/memory.h"

#include <malloc.h>

#include "logging/log.h"
#include "utils/runtime.h"

namespace murmex::memory {

void keep_large_blocks_returnable() {
  if (mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlock)) != 1) log::warn("allocator_threshold_not_set");
}

void return_free_pages_later() {
  boost::asio::post(rt::blocking_pool(), [] { malloc_trim(0); });
}

}  // namespace murmex::memory
