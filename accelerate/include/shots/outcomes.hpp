// Outcomes of shots: the string of classical bits each outcome is counted under, what a distinct
// outcome holds until the call returns, and the tally of outcomes as measured-bit patterns, which
// builds each distinct string once.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/memory_admission.hpp"
#include "shots/measurement_rules.hpp"

using Counts = std::map<std::string, int>;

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
