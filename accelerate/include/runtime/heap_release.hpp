// Freed memory the C heap keeps resident. glibc's mmap threshold is dynamic: once a mapped block of
// up to 32 MiB has been freed, blocks of that size come from the heap, where a freed block keeps
// its pages until the heap is trimmed. A walk that allocates and frees states and temporaries of
// several sizes then holds several times the peak it was admitted for. A `HeapRelease` follows the
// process's resident memory between the steps of one call and gives the freed pages back
// (malloc_trim) before the call's growth plus its next step could pass the admitted peak by more
// than a margin: a sixteenth of physical memory, or what the admission left free if that is less.
// Resident memory is read only once the steps since the last reading may have allocated enough to
// reach the limit, so a call with room to spare pays nothing; a call whose states are below
// glibc's default mmap threshold, which come from the heap in any case, is left alone. The
// process's malloc settings stay as they are; without glibc it does nothing.
#pragma once

#include <fcntl.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "runtime/memory_admission.hpp"

// Resident bytes of the process; 0 when the system does not say.
inline uint64_t resident_memory_bytes() {
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) return 0;
    text[length] = '\0';
    unsigned long long size = 0, resident = 0;
    const long page = sysconf(_SC_PAGESIZE);
    if (std::sscanf(text, "%llu %llu", &size, &resident) != 2 || page <= 0) return 0;
    return bytes_times(resident, static_cast<uint64_t>(page));
}

// glibc's M_MMAP_THRESHOLD before any block has been freed.
inline constexpr uint64_t default_mmap_threshold = 128 << 10;

class HeapRelease {
public:
    // `admitted`: the call's reserved peak; `step`: the most that one step allocates; `state`: the
    // bytes of one state.
    HeapRelease(uint64_t admitted, uint64_t step, uint64_t state) : step_(step) {
#if defined(__GLIBC__)
        if (state < default_mmap_threshold) return;
        const uint64_t physical = physical_memory_bytes();
        const uint64_t margin = std::min(physical / 16, physical > admitted ? physical - admitted : 0);
        const uint64_t limit = bytes_plus(admitted, margin);
        limit_ = limit > step ? limit - step : 0;
        start_ = resident_memory_bytes();
        active_ = start_ > 0;
#endif
    }

    // After each step of the call.
    void after_step() {
        if (!active_) return;
        unmeasured_ = bytes_plus(unmeasured_, step_);
        if (bytes_plus(grown_, unmeasured_) <= limit_) return;
        unmeasured_ = 0;
        grown_ = growth();
        if (grown_ <= limit_) return;
#if defined(__GLIBC__)
        malloc_trim(0);
#endif
        grown_ = growth();
    }

private:
    uint64_t growth() const {
        const uint64_t now = resident_memory_bytes();
        return now > start_ ? now - start_ : 0;
    }

    const uint64_t step_;
    uint64_t limit_ = 0;     // growth allowed before a step
    uint64_t start_ = 0;     // resident bytes when the call began
    uint64_t grown_ = 0;     // growth when last read
    uint64_t unmeasured_ = 0;  // what the steps since may have added
    bool active_ = false;
};
