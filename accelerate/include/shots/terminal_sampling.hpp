// Sampling of terminal measurements from final probabilities.
//
// Terminal sampling is exact with respect to the plain algorithm (one draw per shot, a lower bound
// in the cumulative table, or in the block totals followed by a scan of the block) for every seed,
// but it does not run that algorithm shot by shot:
// - the counts do not depend on the order in which the draws are resolved, and the running sum
//   inside a block is the same whichever shot scans it, so above one block the draws of a chunk
//   are sorted and resolved by one sweep per visited block;
// - outcomes are counted as integers (the measured bits of the index) and each distinct outcome's
//   string is built once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "circuit/random.hpp"
#include "runtime/interrupts.hpp"
#include "runtime/memory_admission.hpp"
#include "runtime/threads.hpp"
#include "shots/measurement_rules.hpp"
#include "shots/outcomes.hpp"

// Amplitudes per block of the block-total table; states up to this size use a full cdf table.
inline constexpr uint64_t sampling_block_size = 65536;
// Sorts doubles (no NaN) ascending by an LSD radix sort of their order-preserving 64-bit images:
// each chunk of draws is sorted, and at 2^20 draws this costs a fraction of a comparison sort.
inline void sort_draws(std::vector<double>& values, std::vector<uint64_t>& keys, std::vector<uint64_t>& scratch) {
    const size_t m = values.size();
    keys.resize(m);
    scratch.resize(m);
    for (size_t i = 0; i < m; ++i) {
        uint64_t bits;
        std::memcpy(&bits, &values[i], sizeof bits);
        keys[i] = (bits >> 63) ? ~bits : bits | (uint64_t{1} << 63);
    }
    constexpr int digit_bits = 11;
    constexpr uint64_t digit_mask = (uint64_t{1} << digit_bits) - 1;
    std::vector<size_t> offsets(digit_mask + 1);
    for (int shift = 0; shift < 64; shift += digit_bits) {
        std::fill(offsets.begin(), offsets.end(), 0);
        for (uint64_t k : keys) ++offsets[(k >> shift) & digit_mask];
        if (offsets[(keys[0] >> shift) & digit_mask] == m) continue;  // one digit value: order unchanged
        size_t sum = 0;
        for (auto& o : offsets) sum += std::exchange(o, sum);
        for (uint64_t k : keys) scratch[offsets[(k >> shift) & digit_mask]++] = k;
        keys.swap(scratch);
    }
    for (size_t i = 0; i < m; ++i) {
        const uint64_t k = keys[i];
        const uint64_t bits = (k >> 63) ? k & ~(uint64_t{1} << 63) : ~k;
        std::memcpy(&values[i], &bits, sizeof bits);
    }
}

// Shots drawn between two checks for Ctrl-C in the cumulative-table loop.
inline constexpr int32_t interrupt_check_shots = 1 << 16;

// Up to one block: the cumulative table and a lower bound per shot.
template <class Prob>
void sample_from_table(uint64_t dim, const Prob& prob, int32_t shots, std::mt19937& gen,
                       const UniformDistribution& dist, OutcomeTally& tally) {
    std::vector<double> cdf(dim);
    double sum = 0.0;
    for (uint64_t i = 0; i < dim; ++i) {
        sum += prob(i);
        cdf[i] = sum;
    }
    cdf[dim - 1] = 1.0;
    const uint64_t mask = tally.mask;
    std::vector<int> hits(dim, 0);  // by pattern, which is below dim
    for (int32_t s = 0; s < shots; ++s) {
        if (s % interrupt_check_shots == 0) check_interrupt();
        const double u = dist(gen);
        const auto index = static_cast<uint64_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
        ++hits[std::min(index, dim - 1) & mask];
    }
    for (uint64_t p = 0; p < dim; ++p)
        if (hits[p] != 0) tally.runs.emplace_back(p, hits[p]);
}

// Shots resolved together above one block: enough that a chunk's sweeps (at most the whole state)
// cost no more than its sort, few enough that the buffers stay well below the state's size.
inline uint64_t sampling_chunk_size(uint64_t dim) { return std::max<uint64_t>(uint64_t{1} << 20, dim / 16); }

// Above one block: block totals, then per chunk of shots one sorted sweep per visited block. Within
// a block the running sum never decreases, so the first amplitude reaching a larger remainder never
// comes before the one reaching a smaller remainder, and a sweep resolves the sorted remainders in
// one pass. Each block's sum is a serial sum of its own and each sweep reads only its block, so
// both run on `threads` threads with the bits of a serial pass; only the prefix over the block
// sums and the draws stay serial.
template <class Prob>
void sample_from_blocks(uint64_t dim, const Prob& prob, int32_t shots, std::mt19937& gen,
                        const UniformDistribution& dist, OutcomeTally& tally, uint64_t chunk, int threads) {
    const uint64_t nblocks = dim / sampling_block_size;
    std::vector<double> total(nblocks);
    double* sums = total.data();
    parallel_ranges(nblocks, threads, [=, &prob](uint64_t first, uint64_t last) {
        for (uint64_t k = first; k < last; ++k) {
            double block_sum = 0.0;
            for (uint64_t j = k * sampling_block_size, end = j + sampling_block_size; j < end; ++j)
                block_sum += prob(j);
            sums[k] = block_sum;
        }
    });
    double sum = 0.0;
    for (uint64_t k = 0; k < nblocks; ++k) total[k] = sum += total[k];
    total[nblocks - 1] = 1.0;

    const auto block_of = [&](double u) {
        const auto k = static_cast<uint64_t>(std::lower_bound(total.begin(), total.end(), u) - total.begin());
        return std::min(k, nblocks - 1);
    };
    const uint64_t mask = tally.mask;
    std::vector<double> draws;
    std::vector<uint64_t> patterns, keys, scratch, blocks;
    std::vector<size_t> groups;  // where each group of draws in one block begins, then the end
    for (uint64_t left = static_cast<uint64_t>(shots); left > 0;) {
        check_interrupt();
        const uint64_t m = std::min(left, chunk);
        left -= m;
        draws.resize(m);
        for (auto& u : draws) u = dist(gen);
        sort_draws(draws, keys, scratch);
        patterns.resize(m);
        blocks.resize(m);
        groups.clear();
        groups.reserve(m + 1);
        for (uint64_t i = 0; i < m; ++i) {
            blocks[i] = block_of(draws[i]);
            if (i == 0 || blocks[i] != blocks[i - 1]) groups.push_back(i);
        }
        groups.push_back(m);
        // One group: consecutive draws that fall into the same block, remainders ascending.
        const auto sweep = [&](uint64_t first_group, uint64_t last_group) {
            for (uint64_t g = first_group; g < last_group; ++g) {
                const uint64_t k = blocks[groups[g]];
                const double below = k == 0 ? 0.0 : total[k - 1];
                const uint64_t begin = k * sampling_block_size, end = begin + sampling_block_size;
                uint64_t next = begin, found = begin;
                double running = 0.0;
                bool reached = false;  // running >= the current remainder at amplitude `found`
                for (uint64_t i = groups[g]; i < groups[g + 1]; ++i) {
                    const double r = k == 0 ? draws[i] : draws[i] - below;
                    reached = reached && running >= r;
                    while (!reached && next < end) {
                        running += prob(next);
                        found = next++;
                        reached = running >= r;
                    }
                    patterns[i] = (reached ? found : end - 1) & mask;
                }
            }
        };
        parallel_ranges(groups.size() - 1, threads, sweep);
        add_patterns(tally, patterns);
    }
}

// What terminal sampling allocates whatever the outcomes: the cumulative table and its hit counts
// up to one block, else the block totals and the buffers of one chunk of draws (the draws, two
// sets of sort keys, the patterns, the blocks and the group starts). The counts grow with the distinct outcomes and are not
// included.
inline uint64_t terminal_sampling_bytes(uint64_t dim, int32_t shots) {
    if (shots < 1) return 0;
    if (dim <= sampling_block_size) return bytes_times(dim, sizeof(double) + sizeof(int));
    const uint64_t chunk = std::min(static_cast<uint64_t>(shots), sampling_chunk_size(dim));
    return bytes_plus(bytes_times(dim / sampling_block_size, sizeof(double)),
                      bytes_times(chunk + 1, sizeof(double) + 4 * sizeof(uint64_t) + sizeof(size_t)));
}

// Terminal path: `prob(i)` is |a_i|^2 in double exactly as the calling engine forms it, and may be
// called from `threads` threads at once. Draws one value per shot from gen, in shot order. The
// outcomes join what `admission` holds for the call.
template <class Prob>
void sample_terminal(uint64_t dim, const Prob& prob, int32_t shots, int32_t num_cbits, const MeasureMap& map,
                     std::mt19937& gen, const UniformDistribution& dist, Counts& counts, MemoryAdmission& admission,
                     int threads) {
    if (shots < 1) return;
    check_cbit_count(num_cbits);
    OutcomeTally tally = make_outcome_tally(map);
    if (dim <= sampling_block_size) sample_from_table(dim, prob, shots, gen, dist, tally);
    else sample_from_blocks(dim, prob, shots, gen, dist, tally, sampling_chunk_size(dim), threads);
    admission.reserve("outcome strings", bytes_times(tally.runs.size(), outcome_bytes(num_cbits)));
    add_tally_to_counts(tally, num_cbits, map, counts);
}
