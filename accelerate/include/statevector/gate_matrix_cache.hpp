// Per-walk cache of gate matrices, so a repeated gate costs a hash lookup instead of new sines and
// cosines. The targets are not part of the key: the same gate on other qubits shares its entry.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

struct GateKey {
    std::string name;
    std::vector<double> params;
    std::vector<int> ctrls;
    bool dagger = false;
    std::string ctrl_state;
};

inline uint64_t gate_key_hash(const GateKey& key) {
    uint64_t h = std::hash<std::string>{}(key.name);
    const auto combine = [&h](uint64_t x) { h ^= x + 0x9E3779B9ull + (h << 6) + (h >> 2); };
    for (double v : key.params) {
        uint64_t bits = 0;
        if (v != 0.0) std::memcpy(&bits, &v, sizeof bits);  // +0.0 and -0.0 hash alike
        combine(bits);
    }
    for (int c : key.ctrls) combine(static_cast<uint32_t>(c));
    combine(key.dagger ? 1 : 0);
    combine(std::hash<std::string>{}(key.ctrl_state));
    return h;
}

// Parameters compare as doubles: +0.0 equals -0.0, a NaN equals nothing.
inline bool gate_key_equal(const GateKey& a, const GateKey& b) {
    if (a.name != b.name) return false;
    if (a.params.size() != b.params.size()) return false;
    for (size_t i = 0; i < a.params.size(); ++i)
        if (!(a.params[i] == b.params[i])) return false;
    return a.ctrls == b.ctrls && a.dagger == b.dagger && a.ctrl_state == b.ctrl_state;
}

// False for a key with a NaN parameter, which no lookup can ever find: stored, it would only add
// an entry to scan for every later key of the same gate, so a walk of N such gates would cost N^2.
inline bool gate_key_findable(const GateKey& key) {
    for (double v : key.params)
        if (std::isnan(v)) return false;
    return true;
}

struct GateKeyHash {
    size_t operator()(const GateKey& key) const { return gate_key_hash(key); }
};
struct GateKeyEqual {
    bool operator()(const GateKey& a, const GateKey& b) const { return gate_key_equal(a, b); }
};

struct GateMatrixCache {
    std::unordered_map<GateKey, std::vector<std::complex<double>>, GateKeyHash, GateKeyEqual> entries;

    GateMatrixCache() { entries.max_load_factor(1.0f); }

    const std::vector<std::complex<double>>* lookup(const GateKey& key) const {
        const auto it = entries.find(key);
        return it == entries.end() ? nullptr : &it->second;
    }

    void insert(const GateKey& key, const std::vector<std::complex<double>>& matrix) {
        entries.emplace(key, matrix);
    }
};
