// Memory admission. The kernel grants almost any allocation at once and fails it only when the
// pages are first touched, with the out-of-memory killer, so a call adds up its peak before it
// allocates anything and is refused, with the error its failing allocation would raise, when that
// peak cannot fit in the machine's physical memory.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>

// Physical memory in bytes (no limit when the platform does not say).
inline uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return UINT64_MAX;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

// Byte counts saturate instead of wrapping: a count too large for 64 bits never fits.
inline uint64_t bytes_times(uint64_t a, uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
    return a * b;
}
inline uint64_t bytes_plus(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// What the general-purpose heap takes for one block of `requested` bytes: a size word, 16-byte
// granules, 32 bytes at least (glibc's malloc); nothing for an empty request.
inline uint64_t heap_block_bytes(uint64_t requested) {
    if (requested == 0) return 0;
    return std::max<uint64_t>(32, (bytes_plus(requested, 8 + 15) / 16) * 16);
}

[[noreturn]] inline void throw_bad_alloc() { throw std::bad_alloc(); }

// The planned allocations of one call, in the order the call makes them. Each `reserve` names the
// error of its allocation (MemoryError by default) and raises it when the sum so far no longer
// fits.
class MemoryAdmission {
public:
    template <class Failure>
    MemoryAdmission& reserve(uint64_t bytes, const Failure& failure) {
        reserved_ = bytes_plus(reserved_, bytes);
        if (reserved_ > limit_) failure();
        return *this;
    }
    MemoryAdmission& reserve(uint64_t bytes) { return reserve(bytes, throw_bad_alloc); }

    // Gives back bytes reserved for allocations that have been freed since, while what the call
    // still holds (its outcomes, say) stays reserved.
    void release(uint64_t bytes) { reserved_ -= std::min(bytes, reserved_); }

    uint64_t reserved() const { return reserved_; }

private:
    const uint64_t limit_ = physical_memory_bytes();
    uint64_t reserved_ = 0;
};
