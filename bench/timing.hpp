// Wall-clock helpers of the native benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

// Times one call on a clock that never steps back, and picks the middle of a set of samples.
inline double elapsed_ms(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
    // Partial ordering is enough here; with an even count the upper middle wins, so {4, 1, 3, 2}
    // gives 3.
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}
