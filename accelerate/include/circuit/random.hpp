// Random draws shared by the engines and builders. The draw rules are written out here rather than
// taken from <random>'s distributions, whose algorithms differ between standard libraries: a seed
// must give the same numbers on every platform the layer is built for.
#pragma once

#include <cstdint>
#include <random>

// One 32-bit value of the system random device.
inline uint32_t random_device_seed() {
    std::random_device device("/dev/urandom");
    return static_cast<uint32_t>(device());
}

// The generator of a call: seeded with `seed` as an unsigned 32-bit value when it is 0 or more,
// from the random device otherwise.
inline std::mt19937 seeded_generator(int32_t seed) {
    return std::mt19937(seed >= 0 ? static_cast<uint32_t>(seed) : random_device_seed());
}

// Uniform double in [a, b) from two successive 32-bit outputs x1, x2:
// a + (b - a) * (x1 + x2 * 2^32) * 2^-64.
struct UniformDistribution {
    double a = 0.0;
    double b = 1.0;

    double operator()(std::mt19937& gen) const {
        const double x1 = static_cast<double>(gen());
        const double x2 = static_cast<double>(gen());
        const double canonical = (x1 + x2 * 4294967296.0) / 18446744073709551616.0;
        return (b - a) * canonical + a;
    }
};

// The per-thread generators RESET draws from in the final-state walks (cal_states_cpp,
// gradient_cal_states_cpp): a std::mt19937 of the running thread, seeded from one value of the
// random device and kept from one call to the next. The engines keep theirs differently:
// - state vector (statevector_thread_generator<T>): one per thread and precision; seeded at its
//   first use, which cal_states makes on entry, RESET or not; the flag is set after the seeding, so
//   a random device that throws fails that call and is asked again at the next use.
// - tensor engine (tensor_thread_generator): one per thread for both precisions; seeded at the
//   thread's first RESET with a target; the flag goes first, so a random device that throws fails
//   that call and is not asked again by this thread, which then draws from the generator's default
//   seed.
// Both draw through `thread_reset_distribution`.
template <class T>
std::mt19937& statevector_thread_generator() {
    thread_local bool seeded = false;
    thread_local std::mt19937 generator;
    if (!seeded) {
        generator.seed(random_device_seed());
        seeded = true;
    }
    return generator;
}

inline std::mt19937& tensor_thread_generator() {
    thread_local bool seeded = false;
    thread_local std::mt19937 generator;
    if (!seeded) {
        seeded = true;
        generator.seed(random_device_seed());
    }
    return generator;
}

inline constexpr UniformDistribution thread_reset_distribution{0.0, 1.0};

// The outcome of a projective draw u against p0, the probability of reading 0: a mid-circuit MEASURE
// reads 1 when u >= p0, a RESET when u > p0.
inline int32_t measure_outcome(double u, double p0) { return u >= p0 ? 1 : 0; }
inline int32_t reset_outcome(double u, double p0) { return u > p0 ? 1 : 0; }

// A drawn outcome of probability p is scaled up by 1/sqrt(p) only from the floor on; otherwise the
// state (the row, in the tensor engine) becomes zero and stays so. The engines compare differently:
// - state-vector RESET scales from the floor up (p >= floor), zeroing only below it;
// - state-vector MEASURE and both tensor draws (MEASURE and RESET) scale only above the floor.
// A NaN probability never scales. How each kernel then zeroes (writing +0.0, or multiplying by 0)
// stays its own.
inline constexpr double probability_floor = 1e-15;
inline bool statevector_reset_scales(double p) { return p >= probability_floor; }
inline bool collapse_scales(double p) { return p > probability_floor; }

// Uniform integer in [a, b]: no output when a == b, otherwise each 32-bit output is masked to the
// bit width of b - a and drawn again while it exceeds b - a.
inline int32_t uniform_int(std::mt19937& gen, int32_t a, int32_t b) {
    const uint32_t range = static_cast<uint32_t>(b) - static_cast<uint32_t>(a);
    if (range == 0) return a;
    uint32_t mask = range;
    mask |= mask >> 1;
    mask |= mask >> 2;
    mask |= mask >> 4;
    mask |= mask >> 8;
    mask |= mask >> 16;
    uint32_t x;
    do {
        x = static_cast<uint32_t>(gen()) & mask;
    } while (x > range);
    return static_cast<int32_t>(static_cast<uint32_t>(a) + x);
}
