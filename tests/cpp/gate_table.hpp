// The engines' gate vocabulary as the C++ tests know it, written out here rather than read from
// the library: each name with its parameter count, the targets and built-in controls of its own
// matrix, and the layouts in which the state-vector engine runs it on a named kernel.
#pragma once

#include <cstdint>
#include <vector>

#include "gates/gate_library.hpp"

struct TestGate {
    const char* name;
    int32_t params;
    int targets;
    int ctrls;      // built-in controls, on the high index bits of the full matrix
    uint8_t named;  // kernel_form bits
};

// Side of the gate's full matrix.
inline std::size_t gate_dim(const TestGate& g) { return std::size_t{1} << (g.targets + g.ctrls); }

namespace test_gate_forms {
inline constexpr uint8_t kOne = kernel_form::one_target;
inline constexpr uint8_t kTwo = kernel_form::two_targets;
inline constexpr uint8_t kCx = kernel_form::two_targets | kernel_form::control_target;
inline constexpr uint8_t kCcx = kernel_form::two_controls_target;
}  // namespace test_gate_forms

inline const std::vector<TestGate> kTestGates = [] {
    using namespace test_gate_forms;
    return std::vector<TestGate>{
        {"I", 0, 1, 0, 0},          {"ID", 0, 1, 0, 0},         {"H", 0, 1, 0, kOne},       {"X", 0, 1, 0, kOne},
        {"Y", 0, 1, 0, kOne},       {"Z", 0, 1, 0, kOne},       {"S", 0, 1, 0, kOne},       {"SDG", 0, 1, 0, kOne},
        {"T", 0, 1, 0, kOne},       {"TDG", 0, 1, 0, kOne},     {"SX", 0, 1, 0, 0},         {"SY", 0, 1, 0, 0},
        {"CX", 0, 1, 1, kCx},       {"CNOT", 0, 1, 1, kCx},     {"CY", 0, 1, 1, 0},         {"CZ", 0, 1, 1, kCx},
        {"SWAP", 0, 2, 0, kTwo},    {"ISWAP", 0, 2, 0, 0},      {"CH", 0, 1, 1, 0},         {"CSWAP", 0, 2, 1, 0},
        {"TOFFOLI", 0, 1, 2, kCcx}, {"CCX", 0, 1, 2, kCcx},     {"RX", 1, 1, 0, 0},         {"RY", 1, 1, 0, 0},
        {"RZ", 1, 1, 0, 0},         {"P", 1, 1, 0, 0},          {"U1", 1, 1, 0, 0},         {"R", 2, 1, 0, 0},
        {"U2", 2, 1, 0, 0},         {"U3", 3, 1, 0, 0},         {"U", 3, 1, 0, 0},          {"CRX", 1, 1, 1, 0},
        {"CRY", 1, 1, 1, 0},        {"CRZ", 1, 1, 1, 0},        {"CP", 1, 1, 1, 0},         {"CU1", 1, 1, 1, 0},
        {"CU2", 2, 1, 1, 0},        {"CU3", 3, 1, 1, 0},        {"CU", 4, 1, 1, 0},         {"ISINGZZ", 1, 2, 0, 0},
        {"IZZ", 1, 2, 0, 0},        {"RXX", 1, 2, 0, 0},        {"RYY", 1, 2, 0, 0},        {"RZZ", 1, 2, 0, 0},
    };
}();

// Each named-kernel layout with its numbers of controls and targets.
struct KernelLayout {
    uint8_t form;
    int ctrls;
    int targets;
};

inline constexpr KernelLayout kKernelLayouts[] = {
    {kernel_form::one_target, 0, 1},
    {kernel_form::two_targets, 0, 2},
    {kernel_form::control_target, 1, 1},
    {kernel_form::two_controls_target, 2, 1},
};
