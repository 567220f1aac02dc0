// Shot branching for the per-shot path of both engines. A shot's state after a drawing instruction
// (a RESET with a target, a MEASURE into an existing classical bit) depends only on the outcomes
// drawn so far, so the shots of a batch share one tree: a node is the state just before a draw,
// reached by one prefix of outcomes, together with the probability p0 that draw compares against.
// A node is simulated once, when the first shot reaches it; shots then walk the tree in order and
// each takes its draws from the one generator exactly as a shot simulated on its own would, so
// every count is the same for every seed.
//
// The states kept in the tree take at most a share of physical memory, and are few enough to be
// freed at once (`branch_cache_state_limit`). A node's state serves only to grow its missing
// children, so it is dropped once both exist; when the cache is full, the state least likely to
// serve the next shot (the probability of reaching its node times that of its missing outcomes)
// gives way, and a state that is needed again is recomputed from the nearest ancestor at hand on
// the shot's path. The root stays, so a shot never costs more than simulating it from its first
// draw on.
//
// Nothing after the last draw changes a count. Those instructions are walked once, by the first
// shot, so that their errors are raised where a shot-by-shot walk raises them.
//
// An engine supplies, for one batch:
//   State        a movable handle to one state (empty when default-constructed);
//   void copy(const State& from, State& to)   makes `to` (empty or stale) a copy of `from`;
//   void walk(State&, InstructionIterator first, InstructionIterator last)   runs a range that
//                holds no draw;
//   double zero_probability(const State&, const CircuitInstruction& draw)   p0 of the draw's qubit;
//   void collapse(State&, const CircuitInstruction& draw, int32_t outcome, double p0);
//   uint64_t state_bytes() const.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "circuit/circuit_data.hpp"
#include "circuit/random.hpp"
#include "runtime/interrupts.hpp"
#include "runtime/memory_admission.hpp"
#include "shots/measurement_rules.hpp"
#include "shots/outcomes.hpp"

// The cached states of one batch take at most this share of physical memory.
inline constexpr uint64_t branch_cache_share = 16;

inline uint64_t branch_cache_budget() { return physical_memory_bytes() / branch_cache_share; }

// Cached states at most, whatever the budget. Each is an object of its own (a vector and its two
// arrays, or a tensor), and a call ended by Ctrl-C frees them all before the exception reaches
// Python, so their number bounds that wait. The states a budget alone would admit by the million
// are tiny and quickly recomputed from an ancestor.
inline constexpr uint64_t branch_cache_state_limit = uint64_t{1} << 14;

// States the cache may hold besides the root and the working state.
inline uint64_t branch_cache_capacity(uint64_t state_bytes, uint64_t budget) {
    return state_bytes == 0 ? 0 : std::min(budget / state_bytes, branch_cache_state_limit);
}

struct BranchNode {
    double p0 = 0.0;     // what the node's draw compares against
    double reach = 1.0;  // probability of the outcomes that lead here
    int32_t child[2] = {-1, -1};
    int32_t slot = -1;  // cached state, if any
};

// Nodes the tree keeps before it starts again from the root: a sixteenth of the budget.
inline uint64_t branch_cache_node_limit(uint64_t budget) {
    return std::max<uint64_t>(budget / 16 / sizeof(BranchNode), uint64_t{1} << 15);
}

// What one tree holds besides its working state: the root, the cached states and the nodes (at
// most one per draw of each shot; the limit is checked between shots, and a growing list briefly
// holds its old buffer beside one of twice the size).
inline uint64_t branch_cache_held_bytes(uint64_t state_bytes, uint64_t budget, size_t draws, int32_t shots) {
    const uint64_t states = bytes_times(branch_cache_capacity(state_bytes, budget) + 1, state_bytes);
    const uint64_t grown = bytes_times(static_cast<uint64_t>(std::max(shots, 0)), draws);
    const uint64_t nodes = bytes_plus(std::min(branch_cache_node_limit(budget), grown), draws + 1);
    return bytes_plus(states, bytes_times(3 * sizeof(BranchNode), nodes));
}

struct BranchDraw {
    InstructionIterator at;
    int32_t cbit;  // the classical bit a MEASURE writes; -1 for a RESET
};

inline std::vector<BranchDraw> branch_draws(const std::vector<CircuitInstruction>& instructions,
                                            int32_t num_cbits) {
    std::vector<BranchDraw> draws;
    for (auto it = instructions.begin(); it != instructions.end(); ++it) {
        if (is_drawing_reset(*it)) draws.push_back({it, -1});
        else if (is_drawing_measure(*it, num_cbits)) draws.push_back({it, measure_cbit(*it)});
    }
    return draws;
}

template <class Engine>
class BranchCache {
public:
    using State = typename Engine::State;

    // `root` is a new state in |0...0>; the instructions before the first draw run on it now.
    BranchCache(Engine& engine, State root, const std::vector<CircuitInstruction>& instructions,
                int32_t num_cbits, uint64_t budget)
        : engine_(engine), draws_(branch_draws(instructions, num_cbits)), end_(instructions.end()),
          capacity_(branch_cache_capacity(engine.state_bytes(), budget)),
          node_limit_(branch_cache_node_limit(budget)) {
        const InstructionIterator first_draw = draws_.empty() ? end_ : draws_[0].at;
        engine_.walk(root, instructions.begin(), first_draw);
        nodes_.push_back(Node{});
        if (!draws_.empty()) nodes_[0].p0 = engine_.zero_probability(root, *first_draw);
        nodes_[0].slot = 0;
        slots_.push_back(std::move(root));
    }

    // One shot: draws from `gen` in circuit order and writes the measured classical bits.
    void run_shot(std::mt19937& gen, const UniformDistribution& dist, std::vector<int32_t>& bits) {
        if (nodes_.size() >= node_limit_) restart();
        path_.clear();
        int32_t node = 0;
        for (size_t d = 0; d < draws_.size(); ++d) {
            const double u = dist(gen);
            const double p0 = nodes_[node].p0;
            const int32_t cbit = draws_[d].cbit;
            const int32_t outcome = cbit < 0 ? reset_outcome(u, p0) : measure_outcome(u, p0);
            if (cbit >= 0) bits[static_cast<size_t>(cbit)] = outcome;
            path_.push_back({node, outcome});
            if (d + 1 < draws_.size()) {
                const int32_t child = nodes_[node].child[outcome];
                node = child >= 0 ? child : grow(d);
            } else if (!tail_walked_) {
                walk_tail();
            }
        }
    }

    size_t draw_count() const { return draws_.size(); }

    // The classical bits some MEASURE of a shot writes, ascending; every other bit stays 0.
    std::vector<int32_t> written_cbits() const {
        std::set<int32_t> cbits;
        for (const auto& draw : draws_)
            if (draw.cbit >= 0) cbits.insert(draw.cbit);
        return {cbits.begin(), cbits.end()};
    }
    uint64_t nodes_grown() const { return grown_; }
    uint64_t nodes_recomputed() const { return recomputed_; }
    uint64_t evictions() const { return evictions_; }
    size_t slots_allocated() const { return slots_.size(); }  // the root's included

private:
    using Node = BranchNode;
    struct Step {
        int32_t node;
        int32_t outcome;
    };

    static double outcome_probability(double p0, int32_t outcome) {
        const double p = outcome ? 1.0 - p0 : p0;
        return p >= 0.0 ? std::min(p, 1.0) : 0.0;  // a NaN counts as 0
    }

    Node& node_at(int32_t id) { return nodes_[static_cast<size_t>(id)]; }

    // The state before draw d + 1 from the state before draw d, both in `work_`.
    void advance(size_t d) {
        check_interrupt();
        const Step& step = path_[d];
        engine_.collapse(work_, *draws_[d].at, step.outcome, node_at(step.node).p0);
        engine_.walk(work_, draws_[d].at + 1, d + 1 < draws_.size() ? draws_[d + 1].at : end_);
    }

    void uncache(int32_t id) {
        Node& node = node_at(id);
        by_need_.erase({need_[static_cast<size_t>(node.slot)], id});
        free_slots_.push_back(node.slot);
        node.slot = -1;
    }

    // A slot for a state of the given need: a free one, a new one within the capacity, or the one
    // of the cached state least likely to serve when that is less likely than this one.
    bool take_slot(double need, int32_t& slot) {
        if (free_slots_.empty()) {
            if (slots_.size() <= capacity_) {
                slots_.emplace_back();
                need_.push_back(0.0);
                free_slots_.push_back(static_cast<int32_t>(slots_.size() - 1));
            } else if (!by_need_.empty() && by_need_.begin()->first < need) {
                uncache(by_need_.begin()->second);
                ++evictions_;
            } else {
                return false;
            }
        }
        slot = free_slots_.back();
        free_slots_.pop_back();
        return true;
    }

    void cache(int32_t id, int32_t slot, double need) {
        node_at(id).slot = slot;
        need_[static_cast<size_t>(slot)] = need;
        by_need_.insert({need, id});
    }

    // Makes `work_` hold the state of the node at path_[d]. When `last_use`, its cached copy is
    // handed over instead of copied.
    void load(size_t d, bool last_use) {
        const int32_t id = path_[d].node;
        if (work_node_ == id) return;
        const int32_t slot = node_at(id).slot;
        if (slot >= 0) {
            if (last_use && id != 0) {
                std::swap(work_, slots_[static_cast<size_t>(slot)]);
                uncache(id);
            } else {
                engine_.copy(slots_[static_cast<size_t>(slot)], work_);
            }
            work_node_ = id;
            return;
        }
        size_t from = d;  // the nearest ancestor at hand; the root always is
        while (path_[from].node != work_node_ && node_at(path_[from].node).slot < 0) --from;
        if (path_[from].node != work_node_)
            engine_.copy(slots_[static_cast<size_t>(node_at(path_[from].node).slot)], work_);
        for (size_t j = from; j < d; ++j) advance(j);
        recomputed_ += d - from;
        work_node_ = id;
    }

    // Simulates the child of path_[d] on its drawn outcome. The parent's state stays cached, or is
    // cached now, only while its other child may still come.
    int32_t grow(size_t d) {
        const auto [parent, outcome] = path_[d];
        const double rest = node_at(parent).child[1 - outcome] >= 0
                                ? 0.0
                                : node_at(parent).reach * outcome_probability(node_at(parent).p0, 1 - outcome);
        load(d, !(rest > 0.0));
        if (parent != 0 && rest > 0.0) {
            const int32_t slot = node_at(parent).slot;
            if (slot >= 0) {
                by_need_.erase({need_[static_cast<size_t>(slot)], parent});
                cache(parent, slot, rest);
            } else if (int32_t taken = -1; take_slot(rest, taken)) {
                engine_.copy(work_, slots_[static_cast<size_t>(taken)]);
                cache(parent, taken, rest);
            }
        }
        advance(d);
        Node child;
        child.p0 = engine_.zero_probability(work_, *draws_[d + 1].at);
        child.reach = node_at(parent).reach * outcome_probability(node_at(parent).p0, outcome);
        const auto id = static_cast<int32_t>(nodes_.size());
        nodes_.push_back(child);
        node_at(parent).child[outcome] = id;
        work_node_ = id;
        ++grown_;
        return id;
    }

    // The first shot's leaf: the instructions after the last draw, for their errors.
    void walk_tail() {
        tail_walked_ = true;
        if (draws_.back().at + 1 == end_) return;
        load(draws_.size() - 1, false);
        advance(draws_.size() - 1);
        work_node_ = -1;
    }

    // Too many nodes: start again from the root, keeping the allocated states for reuse.
    void restart() {
        nodes_.resize(1);
        nodes_[0].child[0] = nodes_[0].child[1] = -1;
        by_need_.clear();
        free_slots_.clear();
        for (size_t s = 1; s < slots_.size(); ++s) free_slots_.push_back(static_cast<int32_t>(s));
        work_node_ = -1;
    }

    Engine& engine_;
    const std::vector<BranchDraw> draws_;
    const InstructionIterator end_;
    const uint64_t capacity_;
    const uint64_t node_limit_;
    std::vector<Node> nodes_;
    std::vector<Step> path_;
    std::vector<State> slots_;        // slot 0 holds the root
    std::vector<double> need_{0.0};   // per slot: the need its state was cached with
    std::vector<int32_t> free_slots_;
    std::set<std::pair<double, int32_t>> by_need_;  // cached states other than the root
    State work_;
    int32_t work_node_ = -1;  // the node whose state `work_` holds, if any
    bool tail_walked_ = false;
    uint64_t grown_ = 0, recomputed_ = 0, evictions_ = 0;
};

// Outcomes the per-shot path tallies before it merges them, at least: the tally then grows by
// merges whose cost each shot shares, and a new outcome is admitted at most this many shots late.
inline constexpr size_t shot_tally_chunk = 1024;

// Counts of `shots` shots walked in order through `tree`. The classical bits are admitted before
// they exist, and each new outcome before its string is built. Up to 64 written bits, a shot's
// outcome is the pattern of those bits (bit j: the j-th written bit), tallied in the flat runs of
// terminal sampling and turned into strings once, at the end; a call stopped on the way frees
// the tally in one step. With more, each shot's string is looked up in the map.
template <class Engine>
void count_branch_shots(BranchCache<Engine>& tree, int32_t shots, int32_t num_cbits, std::mt19937& gen,
                        const UniformDistribution& dist, Counts& counts, MemoryAdmission& admission) {
    check_cbit_count(num_cbits);
    admission.reserve("classical bits", heap_block_bytes(bytes_times(static_cast<uint64_t>(num_cbits), sizeof(int32_t))));
    std::vector<int32_t> bits(static_cast<size_t>(num_cbits), 0);
    const std::vector<int32_t> written = tree.written_cbits();
    if (written.size() > 64) {
        admission.reserve("outcome strings", outcome_key_bytes(num_cbits));  // the key being looked up
        for (int32_t shot = 0; shot < shots; ++shot) {
            check_interrupt();
            tree.run_shot(gen, dist, bits);
            count_outcome(counts, bits_key(bits), 1, admission);
            for (int32_t c : written) bits[static_cast<size_t>(c)] = 0;
        }
        return;
    }
    MeasureMap positions;  // pattern bit j holds classical bit written[j]
    for (size_t j = 0; j < written.size(); ++j) positions.push_back({static_cast<int32_t>(j), written[j]});
    OutcomeTally tally;
    std::vector<uint64_t> patterns;
    const auto merge = [&] {
        const size_t known = tally.runs.size();
        add_patterns(tally, patterns);
        admission.reserve("outcome strings", bytes_times(tally.runs.size() - known, outcome_bytes(num_cbits)));
        patterns.clear();
    };
    if (tree.draw_count() == 0) {  // nothing draws: every shot ends with all bits 0
        tally.runs.emplace_back(0, shots);
        admission.reserve("outcome strings", outcome_bytes(num_cbits));
        add_tally_to_counts(tally, num_cbits, positions, counts);
        return;
    }
    for (int32_t shot = 0; shot < shots; ++shot) {
        check_interrupt();
        tree.run_shot(gen, dist, bits);
        uint64_t pattern = 0;
        for (size_t j = 0; j < written.size(); ++j) {
            pattern |= static_cast<uint64_t>(bits[static_cast<size_t>(written[j])]) << j;
            bits[static_cast<size_t>(written[j])] = 0;
        }
        patterns.push_back(pattern);
        if (patterns.size() >= std::max(shot_tally_chunk, tally.runs.size())) merge();
    }
    merge();
    add_tally_to_counts(tally, num_cbits, positions, counts);
}
