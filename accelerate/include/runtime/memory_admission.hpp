// Memory admission. The kernel grants almost any allocation at once and fails it only when the
// pages are first touched, with the out-of-memory killer, so a call adds up its peak before it
// allocates anything and is refused, with the error its failing allocation would raise, when that
// peak cannot fit in the machine's physical memory.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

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

// A refused call's MemoryError: pybind11 raises every std::bad_alloc as MemoryError with its
// what(), which here says what the call needed and what the machine has.
class MemoryRefusal : public std::bad_alloc {
public:
    explicit MemoryRefusal(const std::string& message) : message_(message) {}
    const char* what() const noexcept override { return message_.what(); }

private:
    std::runtime_error message_;  // shares its text between copies, which therefore cannot throw
};

// "512 B", "3.5 MiB", "128 GiB"; a saturated count is beyond 64 bits.
inline std::string bytes_text(uint64_t bytes) {
    if (bytes == UINT64_MAX) return "more than 16 EiB";
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    for (; value >= 1024 && unit < 6; ++unit) value /= 1024;
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 || value >= 10 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

// The planned allocations of one call, in the order the call makes them. Each `reserve` names what
// it is for and the error of its allocation, and raises that error when the sum so far no longer
// fits: by default a MemoryError that lists the terms so far and the machine's memory, e.g.
// "needs 1.6 GiB (state vector 128 MiB, result array 1.5 GiB), physical memory 1.0 GiB".
class MemoryAdmission {
public:
    template <class Failure>
    MemoryAdmission& reserve(const char* what, uint64_t bytes, const Failure& failure) {
        add(what, bytes);
        if (reserved_ > limit_) failure();
        return *this;
    }
    MemoryAdmission& reserve(const char* what, uint64_t bytes) {
        add(what, bytes);
        if (reserved_ > limit_) throw MemoryRefusal(refusal_text());
        return *this;
    }

    // Gives back bytes of the term `what` for allocations that have been freed since, while what
    // the call still holds (its outcomes, say) stays reserved.
    void release(const char* what, uint64_t bytes) {
        for (size_t i = 0; i < count_; ++i)
            if (same_name(terms_[i].what, what)) {
                bytes = std::min(bytes, terms_[i].bytes);
                terms_[i].bytes -= bytes;
                reserved_ -= bytes;
                return;
            }
    }

private:
    struct Term {
        const char* what;
        uint64_t bytes;
    };

    static bool same_name(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

    // A name reserved again adds to its term; terms past the last slot are counted in it.
    void add(const char* what, uint64_t bytes) {
        reserved_ = bytes_plus(reserved_, bytes);
        for (size_t i = 0; i < count_; ++i)
            if (same_name(terms_[i].what, what)) {
                terms_[i].bytes = bytes_plus(terms_[i].bytes, bytes);
                return;
            }
        if (count_ < terms_.size()) {
            terms_[count_++] = {what, bytes};
        } else {
            terms_.back() = {"other", bytes_plus(terms_.back().bytes, bytes)};
        }
    }

    std::string refusal_text() const {
        std::string terms;
        for (size_t i = 0; i < count_; ++i) {
            if (terms_[i].bytes == 0) continue;
            if (!terms.empty()) terms += ", ";
            terms += std::string(terms_[i].what) + " ";
            terms += bytes_text(terms_[i].bytes);
        }
        return "needs " + bytes_text(reserved_) + " (" + terms + "), physical memory " + bytes_text(limit_);
    }

    const uint64_t limit_ = physical_memory_bytes();
    uint64_t reserved_ = 0;
    std::array<Term, 8> terms_{};
    size_t count_ = 0;
};
