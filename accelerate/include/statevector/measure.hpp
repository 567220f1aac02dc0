// MEASURE in the middle of a circuit: the probability of reading 0 and the projection on the
// drawn outcome.
#pragma once

#include <cmath>
#include <cstdint>

#include "circuit/random.hpp"
#include "statevector/state_vector.hpp"

// p0 of qubit q for a mid-circuit MEASURE: summed on the calling thread in increasing index order,
// so a seed fixes the outcome to the bit.
template <class T>
double measure_probability(const StateVector<T>& sv, uint32_t q) {
    const uint64_t half = uint64_t{1} << q, block = half << 1;
    const T* re = sv.real;
    const T* im = sv.imag;
    double p0 = 0.0;
    for (uint64_t base = 0; base < sv.dim; base += block)
        for (uint64_t j = base; j < base + half; ++j) {
            const double r = re[j], m = im[j];
            p0 += r * r + m * m;
        }
    return p0;
}

// Projects qubit q on `outcome` of a draw against p0: the half with bit q equal to the outcome is
// scaled by 1/sqrt(p) (0 at or below the floor), the other half zeroed. Each amplitude is updated
// on its own, so this runs on all the threads of a gate.
template <class T>
void measure_collapse(StateVector<T>& sv, uint32_t q, int32_t outcome, double p0) {
    const double p = outcome ? 1.0 - p0 : p0;
    const double norm = collapse_scales(p) ? 1.0 / std::sqrt(p) : 0.0;
    const uint64_t half = uint64_t{1} << q;
    const uint64_t kept = outcome ? half : 0, dropped = half - kept;
    T* re = sv.real;
    T* im = sv.imag;
    FixedBits fixed{};  // all of it initialised: GCC cannot see that only positions[0] is read
    fixed.add(static_cast<int>(q));
    for_each_base_index(sv.dim, fixed, 0, sv.threads(), [=](uint64_t j) {
        re[j + kept] = static_cast<T>(norm * static_cast<double>(re[j + kept]));
        im[j + kept] = static_cast<T>(norm * static_cast<double>(im[j + kept]));
        re[j + dropped] = T(0);
        im[j + dropped] = T(0);
    });
}
