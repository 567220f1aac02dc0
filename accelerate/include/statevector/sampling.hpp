// Measurement rules both engines share: which MEASUREs write which classical bits, the outcome
// strings, sampling of terminal measurements from final probabilities, and the counts returned to
// Python.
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

#include <Python.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "circuit/circuit_data.hpp"
#include "circuit/interrupts.hpp"
#include "circuit/memory_admission.hpp"
#include "circuit/random.hpp"
#include "circuit/validation.hpp"
#include "statevector/state_vector.hpp"

struct MeasurePair {
    int32_t qubit;
    int32_t cbit;
};
using MeasureMap = std::vector<MeasurePair>;
using Counts = std::map<std::string, int>;

// Amplitudes per block of the block-total table; states up to this size use a full cdf table.
inline constexpr uint64_t sampling_block_size = 65536;

inline bool has_measure(const std::vector<CircuitInstruction>& instructions) {
    for (const auto& ins : instructions)
        if (is_measure(ins.name)) return true;
    return false;
}

// True when anything but MEASURE, QIF, QWHILE and BARRIER follows the first MEASURE: the state
// then depends on measured outcomes and every shot needs its own simulation.
inline bool has_mid_circuit_ops(const std::vector<CircuitInstruction>& instructions) {
    bool measured = false;
    for (const auto& ins : instructions) {
        if (is_measure(ins.name)) measured = true;
        else if (measured && !is_no_op(ins.name)) return true;
    }
    return false;
}

// The classical bit of a MEASURE with a target: its first control, else its own qubit.
inline int32_t measure_cbit(const CircuitInstruction& ins) {
    return ins.ctrls.empty() ? ins.targets[0] : ins.ctrls[0];
}

// Sampling needs explicit measurements.
inline void require_measure(const std::vector<CircuitInstruction>& instructions) {
    if (!has_measure(instructions))
        throw std::runtime_error(
            "Circuit does not contain any MEASURE gate. Measurement requires explicit MEASURE gates in the circuit.");
}

// The instructions that draw in a per-shot walk: a RESET with a target, and a MEASURE with a target
// whose classical bit is below num_cbits (any other MEASURE does nothing at all).
inline bool is_drawing_measure(const CircuitInstruction& ins, int32_t num_cbits) {
    return is_measure(ins.name) && !ins.targets.empty() && measure_cbit(ins) < num_cbits;
}

inline bool is_drawing_reset(const CircuitInstruction& ins) { return is_reset(ins.name) && !ins.targets.empty(); }

inline MeasureMap build_measure_map(const std::vector<CircuitInstruction>& instructions, int32_t num_cbits) {
    MeasureMap map;
    for (const auto& ins : instructions) {
        if (!is_measure(ins.name) || ins.targets.empty()) continue;
        const int32_t cbit = measure_cbit(ins);
        if (cbit < num_cbits) map.push_back({ins.targets[0], cbit});
    }
    return map;
}

// The classical bits of a shot are a list of `num_cbits` values; a negative size cannot exist.
inline void check_cbit_count(int32_t num_cbits) {
    if (num_cbits < 0) throw std::length_error("vector");
}

// Classical bit 0 is the last character; a bit no MEASURE writes reads '0'; a later pair with the
// same classical bit overwrites an earlier one. Pairs outside the bits (which `build_measure_map`
// never makes for this count) write nothing.
inline std::string outcome_key(int32_t num_cbits, const MeasureMap& map, uint64_t index) {
    check_cbit_count(num_cbits);
    std::string key(static_cast<size_t>(num_cbits), '0');
    for (const auto& p : map)
        if (p.cbit >= 0 && p.cbit < num_cbits && p.qubit >= 0 && p.qubit < 64)
            key[static_cast<size_t>(num_cbits - 1 - p.cbit)] = ((index >> p.qubit) & 1) ? '1' : '0';
    return key;
}

// Decimal digits of bits[0], bits[1], ... concatenated, then reversed. Each bit is 0 or 1, one
// digit, so the string is allocated once at its final size (`outcome_key_bytes`).
inline std::string bits_key(const std::vector<int32_t>& bits) {
    const size_t n = bits.size();
    std::string key(n, '0');
    for (size_t i = 0; i < n; ++i) key[n - 1 - i] = static_cast<char>('0' + bits[i]);
    return key;
}

// The heap block of one outcome string of `num_cbits` characters (none within the short-string
// buffer).
inline uint64_t outcome_key_bytes(int32_t num_cbits) {
    const auto length = static_cast<uint64_t>(std::max(num_cbits, 0));
    return length > std::string().capacity() ? heap_block_bytes(length + 1) : 0;
}

// What one distinct outcome holds until the call returns: its string in a node of the counts map
// (three links and a colour word beside the key and count), then its Python str (compact ASCII:
// the header, the characters and a terminator) and its dict item. A dict of str keys keeps, once
// grown, up to four entries of two pointers and six 4-byte indices per item, beside its old table
// (half as large) while it grows; the count is an int object of its own.
inline uint64_t outcome_bytes(int32_t num_cbits) {
    constexpr uint64_t map_node = 4 * sizeof(void*) + sizeof(Counts::value_type);
    constexpr uint64_t dict_item = (4 * 2 * sizeof(void*) + 6 * 4) * 3 / 2 + 32;
    const auto length = static_cast<uint64_t>(std::max(num_cbits, 0));
    return bytes_plus(bytes_plus(outcome_key_bytes(num_cbits), heap_block_bytes(map_node)),
                      bytes_plus(heap_block_bytes(bytes_plus(sizeof(PyASCIIObject), length + 1)), dict_item));
}

// Counts one shot's outcome; a new one is admitted before the map takes its string.
inline void count_outcome(Counts& counts, std::string key, int count, MemoryAdmission& admission) {
    auto it = counts.lower_bound(key);
    if (it == counts.end() || it->first != key) {
        admission.reserve("outcome strings", outcome_bytes(static_cast<int32_t>(key.size())));
        it = counts.emplace_hint(it, std::move(key), 0);
    }
    it->second += count;
}

// Measurements and resets address the state and the classical bits through these indices, so each
// is checked once before anything is simulated. A negative qubit count admits no state at all and
// fails later, where the state is built, with its own message.
inline void check_measurements(const CircuitData& circuit) {
    const int32_t n = circuit.num_qubits;
    for (const auto& ins : circuit.instructions) {
        if (ins.targets.empty()) continue;
        if (is_reset(ins.name)) {
            if (n >= 0) check_qubit_index(ins.name, ins.targets[0], n);
        } else if (is_measure(ins.name)) {
            if (n >= 0) check_qubit_index(ins.name, ins.targets[0], n);
            const int32_t cbit = measure_cbit(ins);
            if (cbit < 0)
                throw std::invalid_argument("Gate " + ins.name + ": classical bit " + std::to_string(cbit) +
                                            " is negative");
        }
    }
}

// Counts of sampled outcomes keyed by the measured bits of the basis index (index & mask, where
// mask holds the qubits that decide some classical bit), sorted by that pattern. Two patterns give
// the same string only if they are equal, so each string is built once.
struct OutcomeTally {
    uint64_t mask = 0;
    std::vector<std::pair<uint64_t, int>> runs;  // (pattern, count), patterns ascending
};

inline OutcomeTally make_outcome_tally(const MeasureMap& map) {
    OutcomeTally tally;
    std::set<int32_t> decided;  // classical bits already decided by a later pair
    for (auto it = map.rbegin(); it != map.rend(); ++it)
        if (it->qubit >= 0 && it->qubit < 64 && decided.insert(it->cbit).second) tally.mask |= uint64_t{1} << it->qubit;
    return tally;
}

// Adds the patterns of one chunk of shots (reordered in place).
inline void add_patterns(OutcomeTally& tally, std::vector<uint64_t>& patterns) {
    if (!std::is_sorted(patterns.begin(), patterns.end())) std::sort(patterns.begin(), patterns.end());
    std::vector<std::pair<uint64_t, int>> chunk;
    for (size_t i = 0; i < patterns.size();) {
        size_t j = i + 1;
        while (j < patterns.size() && patterns[j] == patterns[i]) ++j;
        chunk.emplace_back(patterns[i], static_cast<int>(j - i));
        i = j;
    }
    if (tally.runs.empty()) {
        tally.runs = std::move(chunk);
        return;
    }
    const auto& old = tally.runs;
    std::vector<std::pair<uint64_t, int>> merged;
    merged.reserve(old.size() + chunk.size());
    size_t a = 0, b = 0;
    while (a < old.size() && b < chunk.size()) {
        if (old[a].first < chunk[b].first) merged.push_back(old[a++]);
        else if (chunk[b].first < old[a].first) merged.push_back(chunk[b++]);
        else {
            merged.emplace_back(old[a].first, old[a].second + chunk[b].second);
            ++a;
            ++b;
        }
    }
    merged.insert(merged.end(), old.begin() + static_cast<std::ptrdiff_t>(a), old.end());
    merged.insert(merged.end(), chunk.begin() + static_cast<std::ptrdiff_t>(b), chunk.end());
    tally.runs = std::move(merged);
}

// Adds every outcome to `counts` under its string. With the usual maps the strings ascend with the
// patterns, so most inserts go straight to the end of the map. Each pattern is an outcome of its
// own, admitted (`outcome_bytes`) before this builds its string.
inline void add_tally_to_counts(const OutcomeTally& tally, int32_t num_cbits, const MeasureMap& map, Counts& counts) {
    for (const auto& [pattern, count] : tally.runs) {
        std::string key = outcome_key(num_cbits, map, pattern);
        if (counts.empty() || counts.rbegin()->first < key) counts.emplace_hint(counts.end(), std::move(key), count);
        else counts[key] += count;
    }
}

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

inline pybind11::dict counts_to_dict(const Counts& counts) {
    namespace py = pybind11;
    py::dict dict;
    for (const auto& [key, count] : counts) {
        auto k = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr));
        if (!k) throw py::error_already_set();
        auto v = py::reinterpret_steal<py::object>(PyLong_FromLong(count));
        if (!v) throw py::error_already_set();
        if (PyDict_SetItem(dict.ptr(), k.ptr(), v.ptr()) != 0) throw py::error_already_set();
    }
    return dict;
}

// The dict of batch 0 when there are fewer than two batches, else the list of one dict per batch.
inline pybind11::object counts_to_python(const std::vector<Counts>& per_batch, int32_t batch_count) {
    pybind11::list results;
    for (const auto& counts : per_batch) results.append(counts_to_dict(counts));
    if (batch_count < 2) return results[0];
    return std::move(results);
}
