// Gate library: dense matrices of the engines' gate vocabulary, parameter counts, the base matrix
// of controlled gates and the conjugate transpose. The gate table also tells each engine how it runs
// a gate (named kernel, tensor formula), so the engines keep no name lists of their own.
//
// Matrices are row-major d x d. Controlled matrices put the controls on the high index bits: a
// controlled 4x4 matrix has index = 2 * control + target, so its lower-right 2x2 block is the gate
// applied when the control is 1; CCX/TOFFOLI use bits 2 and 1 as controls, CSWAP bit 2.
//
// Every value here is fixed to the bit (both engines must build identical matrices), hence:
// - r is 1.0 / sqrt(2.0) as evaluated in double (0x3FE6A09E667F3BCC), one ulp below the nearest
//   double to 1/sqrt(2);
// - a half angle is theta * 0.5; e^{i(phi+lambda)} takes the cosine and sine of the sum, never the
//   product of the two exponentials;
// - a parameter the sequence does not reach reads as 0.0 and values past a gate's count are
//   ignored.
//
// Names are compared byte for byte: case matters and nothing is trimmed. Everything here is pure
// and may run on any number of threads at once.
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using GateMatrix = std::vector<std::complex<double>>;  // row-major d*d

inline constexpr double kInvSqrt2 = 0.7071067811865475;  // 0x3FE6A09E667F3BCC, the library's r

// The state-vector engine's named kernel of a gate, run in place of its matrix when the
// instruction has no dagger flag and one of the layouts the gate's row lists.
enum class NamedKernel : uint8_t { none, x, y, z, h, s, sdg, t, tdg, cnot, cz, swap, toffoli };

// Layouts of a named kernel's qubits, as (controls, targets); the kernel takes the controls, then
// the targets.
namespace kernel_form {
inline constexpr uint8_t none = 0;
inline constexpr uint8_t one_target = 1;           // (0, 1)
inline constexpr uint8_t two_targets = 2;          // (0, 2): the first target is the control
inline constexpr uint8_t control_target = 4;       // (1, 1)
inline constexpr uint8_t two_controls_target = 8;  // (2, 1)
}  // namespace kernel_form

// The layout of an instruction with these numbers of controls and targets; none when no named
// kernel takes it.
inline uint8_t kernel_form_of(std::size_t num_ctrls, std::size_t num_targets) {
    if (num_targets == 1) {
        if (num_ctrls == 0) return kernel_form::one_target;
        if (num_ctrls == 1) return kernel_form::control_target;
        if (num_ctrls == 2) return kernel_form::two_controls_target;
    }
    if (num_targets == 2 && num_ctrls == 0) return kernel_form::two_targets;
    return kernel_form::none;
}

// How the tensor engine builds a gate's tensor: `matrix` from this library's matrix (the fixed
// gates), every other value one differentiable formula of a parametric gate.
enum class TensorBuilder : uint8_t {
    matrix, phase, rx, ry, rz, u2, u3, r, cphase, crx, cry, crz, cu2, cu3, cu, rzz, rxx, ryy
};

namespace gate_detail {

using Complex = std::complex<double>;
using Block = std::array<Complex, 4>;  // a 2x2 matrix, row-major, kept off the heap
using Params = std::array<double, 4>;  // no gate takes more than four parameters
using Builder = GateMatrix (*)(const Params&);

inline constexpr double r = kInvSqrt2;

// The eight fixed tables.
inline constexpr Block kI = {{{1.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {1.0, 0.0}}};
inline constexpr Block kX = {{{0.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}, {0.0, 0.0}}};
inline constexpr Block kZ = {{{1.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {-1.0, 0.0}}};
inline constexpr Block kS = {{{1.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {0.0, 1.0}}};
inline constexpr std::array<Complex, 16> kCX = {{{1.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0},
                                                 {0.0, 0.0}, {1.0, 0.0}, {0.0, 0.0}, {0.0, 0.0},
                                                 {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {1.0, 0.0},
                                                 {0.0, 0.0}, {0.0, 0.0}, {1.0, 0.0}, {0.0, 0.0}}};
inline constexpr std::array<Complex, 16> kCZ = {{{1.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0},
                                                 {0.0, 0.0}, {1.0, 0.0}, {0.0, 0.0}, {0.0, 0.0},
                                                 {0.0, 0.0}, {0.0, 0.0}, {1.0, 0.0}, {0.0, 0.0},
                                                 {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {-1.0, 0.0}}};
inline constexpr std::array<Complex, 16> kSWAP = {{{1.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0},
                                                   {0.0, 0.0}, {0.0, 0.0}, {1.0, 0.0}, {0.0, 0.0},
                                                   {0.0, 0.0}, {1.0, 0.0}, {0.0, 0.0}, {0.0, 0.0},
                                                   {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {1.0, 0.0}}};
inline constexpr std::array<Complex, 16> kISWAP = {{{1.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0},
                                                    {0.0, 0.0}, {0.0, 0.0}, {0.0, 1.0}, {0.0, 0.0},
                                                    {0.0, 0.0}, {0.0, 1.0}, {0.0, 0.0}, {0.0, 0.0},
                                                    {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {1.0, 0.0}}};

// The other fixed one-qubit matrices. The -i entries carry a negative zero real part, as the
// negation of i does.
inline constexpr Block kH = {{{r, 0.0}, {r, 0.0}, {r, 0.0}, {-r, 0.0}}};
inline constexpr Block kY = {{{0.0, 0.0}, {-0.0, -1.0}, {0.0, 1.0}, {0.0, 0.0}}};
inline constexpr Block kSDG = {{{1.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {-0.0, -1.0}}};
inline constexpr Block kT = {{{1.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {r, r}}};
inline constexpr Block kTDG = {{{1.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {r, -r}}};
inline constexpr Block kSX = {{{0.5, 0.5}, {0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}}};
inline constexpr Block kSY = {{{0.5, 0.5}, {-0.5, -0.5}, {0.5, 0.5}, {0.5, 0.5}}};

template <std::size_t N>
GateMatrix to_matrix(const std::array<Complex, N>& entries) {
    return GateMatrix(entries.begin(), entries.end());
}

// e^{i alpha} = cos alpha + i sin alpha.
inline Complex expi(double alpha) { return {std::cos(alpha), std::sin(alpha)}; }

// I2 on the upper-left, `block` on the lower-right (control on index bit 1).
inline GateMatrix controlled(const Block& block) {
    GateMatrix m(16);
    m[0] = 1.0;
    m[5] = 1.0;
    m[10] = block[0];
    m[11] = block[1];
    m[14] = block[2];
    m[15] = block[3];
    return m;
}

// The 8x8 identity with rows a and b exchanged.
inline GateMatrix swapped_identity8(int a, int b) {
    GateMatrix m(64);
    for (int i = 0; i < 8; ++i) m[i * 8 + i] = 1.0;
    m[a * 8 + a] = 0.0;
    m[b * 8 + b] = 0.0;
    m[a * 8 + b] = 1.0;
    m[b * 8 + a] = 1.0;
    return m;
}

inline Block rx_block(double theta) {
    const double c = std::cos(theta * 0.5);
    const double s = std::sin(theta * 0.5);
    return {{{c, 0.0}, {0.0, -s}, {0.0, -s}, {c, 0.0}}};
}

inline Block ry_block(double theta) {
    const double c = std::cos(theta * 0.5);
    const double s = std::sin(theta * 0.5);
    return {{{c, 0.0}, {-s, 0.0}, {s, 0.0}, {c, 0.0}}};
}

inline Block rz_block(double theta) {
    const double c = std::cos(theta * 0.5);
    const double s = std::sin(theta * 0.5);
    return {{{c, -s}, {0.0, 0.0}, {0.0, 0.0}, {c, s}}};
}

inline Block phase_block(double lambda) {
    return {{{1.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, expi(lambda)}};
}

inline Block u2_block(double phi, double lambda) {
    const Complex el = expi(lambda);
    const Complex ep = expi(phi);
    const Complex epl = expi(phi + lambda);
    return {{{r, 0.0},
             {-r * el.real(), -r * el.imag()},
             {r * ep.real(), r * ep.imag()},
             {r * epl.real(), r * epl.imag()}}};
}

inline Block u3_block(double theta, double phi, double lambda) {
    const double c = std::cos(theta * 0.5);
    const double s = std::sin(theta * 0.5);
    const Complex el = expi(lambda);
    const Complex ep = expi(phi);
    const Complex epl = expi(phi + lambda);
    return {{{c, 0.0},
             {-(s * el.real()), -(s * el.imag())},
             {s * ep.real(), s * ep.imag()},
             {c * epl.real(), c * epl.imag()}}};
}

// e^{i gamma} * U3, each product of two exponentials taken as a complex multiplication.
inline Block cu_block(double theta, double phi, double lambda, double gamma) {
    const double c = std::cos(theta * 0.5);
    const double s = std::sin(theta * 0.5);
    const Complex el = expi(lambda);
    const Complex ep = expi(phi);
    const Complex epl = expi(phi + lambda);
    const Complex eg = expi(gamma);
    return {{c * eg, -s * (el * eg), s * (ep * eg), c * (epl * eg)}};
}

// First parameters of a sequence, 0.0 where it ends early.
inline Params read_params(const double* first, const double* last) {
    Params p{};
    const std::ptrdiff_t n = last - first;
    for (std::ptrdiff_t i = 0; i < n && i < static_cast<std::ptrdiff_t>(p.size()); ++i) {
        p[i] = first[i];
    }
    return p;
}

// One gate of the vocabulary: `arity` is the number of qubits its full matrix covers; `kernel`
// and `kernel_forms` say which named kernel serves it in which layouts (none: always the matrix).
struct GateEntry {
    std::string_view name;
    int32_t param_count;
    int32_t arity;
    NamedKernel kernel;
    uint8_t kernel_forms;
    TensorBuilder tensor;
    Builder build;
};

// A name that a named kernel serves, with its layouts.
struct KernelEntry {
    std::string_view name;
    NamedKernel kernel;
    uint8_t kernel_forms;
};

struct BaseEntry {
    std::string_view name;
    Builder build;
};

template <typename Entry, std::size_t N>
const Entry* find_entry(const Entry (&table)[N], std::string_view name) {
    for (const Entry& entry : table) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

}  // namespace gate_detail

inline GateMatrix rx_matrix(double theta) { return gate_detail::to_matrix(gate_detail::rx_block(theta)); }
inline GateMatrix ry_matrix(double theta) { return gate_detail::to_matrix(gate_detail::ry_block(theta)); }
inline GateMatrix rz_matrix(double theta) { return gate_detail::to_matrix(gate_detail::rz_block(theta)); }
inline GateMatrix phase_matrix(double lambda) {
    return gate_detail::to_matrix(gate_detail::phase_block(lambda));
}
inline GateMatrix r_matrix(double theta, double phi) {
    const double c = std::cos(theta * 0.5);
    const double s = std::sin(theta * 0.5);
    const double sp = std::sin(phi);
    const double cp = std::cos(phi);
    return {{c, 0.0}, {s * -sp, s * -cp}, {s * sp, s * -cp}, {c, 0.0}};
}
inline GateMatrix u2_matrix(double phi, double lambda) {
    return gate_detail::to_matrix(gate_detail::u2_block(phi, lambda));
}
inline GateMatrix u3_matrix(double theta, double phi, double lambda) {
    return gate_detail::to_matrix(gate_detail::u3_block(theta, phi, lambda));
}

inline GateMatrix crx_matrix(double theta) { return gate_detail::controlled(gate_detail::rx_block(theta)); }
inline GateMatrix cry_matrix(double theta) { return gate_detail::controlled(gate_detail::ry_block(theta)); }
inline GateMatrix crz_matrix(double theta) { return gate_detail::controlled(gate_detail::rz_block(theta)); }
inline GateMatrix cphase_matrix(double lambda) {
    return gate_detail::controlled(gate_detail::phase_block(lambda));
}
inline GateMatrix cu2_matrix(double phi, double lambda) {
    return gate_detail::controlled(gate_detail::u2_block(phi, lambda));
}
inline GateMatrix cu3_matrix(double theta, double phi, double lambda) {
    return gate_detail::controlled(gate_detail::u3_block(theta, phi, lambda));
}
inline GateMatrix cu_matrix(double theta, double phi, double lambda, double gamma) {
    return gate_detail::controlled(gate_detail::cu_block(theta, phi, lambda, gamma));
}
inline GateMatrix cy_matrix() { return gate_detail::controlled(gate_detail::kY); }
inline GateMatrix ch_matrix() { return gate_detail::controlled(gate_detail::kH); }
inline GateMatrix cswap_matrix() { return gate_detail::swapped_identity8(5, 6); }
inline GateMatrix ccx_matrix() { return gate_detail::swapped_identity8(6, 7); }

// Diagonal c - is, c + is, c + is, c - is.
inline GateMatrix rzz_matrix(double theta) {
    const double c = std::cos(theta * 0.5);
    const double s = std::sin(theta * 0.5);
    GateMatrix m(16);
    m[0] = {c, -s};
    m[5] = {c, s};
    m[10] = {c, s};
    m[15] = {c, -s};
    return m;
}

inline GateMatrix rxx_matrix(double theta) {
    const double c = std::cos(theta * 0.5);
    const double s = std::sin(theta * 0.5);
    GateMatrix m(16);
    m[0] = m[5] = m[10] = m[15] = c;
    m[3] = m[6] = m[9] = m[12] = {0.0, -s};
    return m;
}

inline GateMatrix ryy_matrix(double theta) {
    const double c = std::cos(theta * 0.5);
    const double s = std::sin(theta * 0.5);
    GateMatrix m(16);
    m[0] = m[5] = m[10] = m[15] = c;
    m[3] = m[12] = {0.0, s};
    m[6] = m[9] = {0.0, -s};
    return m;
}

namespace gate_detail {

using NK = NamedKernel;
using TB = TensorBuilder;
namespace kf = kernel_form;

// The vocabulary: the one place each gate name lives, with what the engines need of it: parameter
// count, arity, named kernel and its layouts, tensor builder and matrix builder.
inline constexpr GateEntry kGateTable[] = {
    {"I", 0, 1, NK::none, kf::none, TB::matrix,
     [](const Params&) { return to_matrix(kI); }},
    {"ID", 0, 1, NK::none, kf::none, TB::matrix,
     [](const Params&) { return to_matrix(kI); }},
    {"H", 0, 1, NK::h, kf::one_target, TB::matrix,
     [](const Params&) { return to_matrix(kH); }},
    {"X", 0, 1, NK::x, kf::one_target, TB::matrix,
     [](const Params&) { return to_matrix(kX); }},
    {"Y", 0, 1, NK::y, kf::one_target, TB::matrix,
     [](const Params&) { return to_matrix(kY); }},
    {"Z", 0, 1, NK::z, kf::one_target, TB::matrix,
     [](const Params&) { return to_matrix(kZ); }},
    {"S", 0, 1, NK::s, kf::one_target, TB::matrix,
     [](const Params&) { return to_matrix(kS); }},
    {"SDG", 0, 1, NK::sdg, kf::one_target, TB::matrix,
     [](const Params&) { return to_matrix(kSDG); }},
    {"T", 0, 1, NK::t, kf::one_target, TB::matrix,
     [](const Params&) { return to_matrix(kT); }},
    {"TDG", 0, 1, NK::tdg, kf::one_target, TB::matrix,
     [](const Params&) { return to_matrix(kTDG); }},
    {"SX", 0, 1, NK::none, kf::none, TB::matrix,
     [](const Params&) { return to_matrix(kSX); }},
    {"SY", 0, 1, NK::none, kf::none, TB::matrix,
     [](const Params&) { return to_matrix(kSY); }},
    {"CX", 0, 2, NK::cnot, kf::two_targets | kf::control_target, TB::matrix,
     [](const Params&) { return to_matrix(kCX); }},
    {"CNOT", 0, 2, NK::cnot, kf::two_targets | kf::control_target, TB::matrix,
     [](const Params&) { return to_matrix(kCX); }},
    {"CY", 0, 2, NK::none, kf::none, TB::matrix,
     [](const Params&) { return cy_matrix(); }},
    {"CZ", 0, 2, NK::cz, kf::two_targets | kf::control_target, TB::matrix,
     [](const Params&) { return to_matrix(kCZ); }},
    {"SWAP", 0, 2, NK::swap, kf::two_targets, TB::matrix,
     [](const Params&) { return to_matrix(kSWAP); }},
    {"ISWAP", 0, 2, NK::none, kf::none, TB::matrix,
     [](const Params&) { return to_matrix(kISWAP); }},
    {"CH", 0, 2, NK::none, kf::none, TB::matrix,
     [](const Params&) { return ch_matrix(); }},
    {"CSWAP", 0, 3, NK::none, kf::none, TB::matrix,
     [](const Params&) { return cswap_matrix(); }},
    {"TOFFOLI", 0, 3, NK::toffoli, kf::two_controls_target, TB::matrix,
     [](const Params&) { return ccx_matrix(); }},
    {"CCX", 0, 3, NK::toffoli, kf::two_controls_target, TB::matrix,
     [](const Params&) { return ccx_matrix(); }},
    {"RX", 1, 1, NK::none, kf::none, TB::rx,
     [](const Params& p) { return rx_matrix(p[0]); }},
    {"RY", 1, 1, NK::none, kf::none, TB::ry,
     [](const Params& p) { return ry_matrix(p[0]); }},
    {"RZ", 1, 1, NK::none, kf::none, TB::rz,
     [](const Params& p) { return rz_matrix(p[0]); }},
    {"P", 1, 1, NK::none, kf::none, TB::phase,
     [](const Params& p) { return phase_matrix(p[0]); }},
    {"U1", 1, 1, NK::none, kf::none, TB::phase,
     [](const Params& p) { return phase_matrix(p[0]); }},
    {"R", 2, 1, NK::none, kf::none, TB::r,
     [](const Params& p) { return r_matrix(p[0], p[1]); }},
    {"U2", 2, 1, NK::none, kf::none, TB::u2,
     [](const Params& p) { return u2_matrix(p[0], p[1]); }},
    {"U3", 3, 1, NK::none, kf::none, TB::u3,
     [](const Params& p) { return u3_matrix(p[0], p[1], p[2]); }},
    {"U", 3, 1, NK::none, kf::none, TB::u3,
     [](const Params& p) { return u3_matrix(p[0], p[1], p[2]); }},
    {"CRX", 1, 2, NK::none, kf::none, TB::crx,
     [](const Params& p) { return crx_matrix(p[0]); }},
    {"CRY", 1, 2, NK::none, kf::none, TB::cry,
     [](const Params& p) { return cry_matrix(p[0]); }},
    {"CRZ", 1, 2, NK::none, kf::none, TB::crz,
     [](const Params& p) { return crz_matrix(p[0]); }},
    {"CP", 1, 2, NK::none, kf::none, TB::cphase,
     [](const Params& p) { return cphase_matrix(p[0]); }},
    {"CU1", 1, 2, NK::none, kf::none, TB::cphase,
     [](const Params& p) { return cphase_matrix(p[0]); }},
    {"CU2", 2, 2, NK::none, kf::none, TB::cu2,
     [](const Params& p) { return cu2_matrix(p[0], p[1]); }},
    {"CU3", 3, 2, NK::none, kf::none, TB::cu3,
     [](const Params& p) { return cu3_matrix(p[0], p[1], p[2]); }},
    {"CU", 4, 2, NK::none, kf::none, TB::cu,
     [](const Params& p) { return cu_matrix(p[0], p[1], p[2], p[3]); }},
    {"ISINGZZ", 1, 2, NK::none, kf::none, TB::rzz,
     [](const Params& p) { return rzz_matrix(p[0]); }},
    {"IZZ", 1, 2, NK::none, kf::none, TB::rzz,
     [](const Params& p) { return rzz_matrix(p[0]); }},
    {"RXX", 1, 2, NK::none, kf::none, TB::rxx,
     [](const Params& p) { return rxx_matrix(p[0]); }},
    {"RYY", 1, 2, NK::none, kf::none, TB::ryy,
     [](const Params& p) { return ryy_matrix(p[0]); }},
    {"RZZ", 1, 2, NK::none, kf::none, TB::rzz,
     [](const Params& p) { return rzz_matrix(p[0]); }},
};

// "Tdg" reaches the TDG kernel on one target without controls; gate_matrix, gate_param_count and
// the tensor engine do not know it, so any other use of it fails as an unknown gate.
inline constexpr KernelEntry kKernelAliases[] = {
    {"Tdg", NK::tdg, kf::one_target},
};

// The names a named kernel serves: the table's rows that have one, then the aliases. Choosing a
// kernel scans these few instead of the whole table.
constexpr std::size_t kernel_entry_count() {
    std::size_t n = std::size(kKernelAliases);
    for (const GateEntry& entry : kGateTable) n += entry.kernel != NK::none;
    return n;
}

constexpr std::array<KernelEntry, kernel_entry_count()> make_kernel_entries() {
    std::array<KernelEntry, kernel_entry_count()> out{};
    std::size_t n = 0;
    for (const GateEntry& entry : kGateTable)
        if (entry.kernel != NK::none) out[n++] = {entry.name, entry.kernel, entry.kernel_forms};
    for (const KernelEntry& alias : kKernelAliases) out[n++] = alias;
    return out;
}

inline constexpr std::array<KernelEntry, kernel_entry_count()> kKernelEntries = make_kernel_entries();

// The matrix on the targets of each controlled name; the caller supplies the controls. Covering
// all three 8x8 names keeps every base matrix at one or two qubits.
inline constexpr BaseEntry kControlledGateBases[] = {
    {"CX", [](const Params&) { return to_matrix(kX); }},
    {"CY", [](const Params&) { return to_matrix(kY); }},
    {"CZ", [](const Params&) { return to_matrix(kZ); }},
    {"CH", [](const Params&) { return to_matrix(kH); }},
    {"CU", [](const Params& p) { return to_matrix(cu_block(p[0], p[1], p[2], p[3])); }},
    {"CP", [](const Params& p) { return phase_matrix(p[0]); }},
    {"CU1", [](const Params& p) { return phase_matrix(p[0]); }},
    {"CU2", [](const Params& p) { return u2_matrix(p[0], p[1]); }},
    {"CU3", [](const Params& p) { return u3_matrix(p[0], p[1], p[2]); }},
    {"CRX", [](const Params& p) { return rx_matrix(p[0]); }},
    {"CNOT", [](const Params&) { return to_matrix(kX); }},
    {"CRY", [](const Params& p) { return ry_matrix(p[0]); }},
    {"CRZ", [](const Params& p) { return rz_matrix(p[0]); }},
    {"CCX", [](const Params&) { return to_matrix(kX); }},
    {"TOFFOLI", [](const Params&) { return to_matrix(kX); }},
    {"CSWAP", [](const Params&) { return to_matrix(kSWAP); }},
};

}  // namespace gate_detail

// The table row of `name`, null for a name outside the vocabulary.
inline const gate_detail::GateEntry* gate_entry(std::string_view name) {
    return gate_detail::find_entry(gate_detail::kGateTable, name);
}

// Number of parameters `name` takes (1 to 4); 0 for fixed gates and for unknown names.
inline int32_t gate_param_count(const std::string& name) {
    const gate_detail::GateEntry* entry = gate_entry(name);
    return entry ? entry->param_count : 0;
}

// The named kernel that serves `name` in the layout `form` (see kernel_form_of), none when it has
// no kernel or not in that layout.
inline NamedKernel named_kernel_for(std::string_view name, uint8_t form) {
    for (const gate_detail::KernelEntry& entry : gate_detail::kKernelEntries) {
        if (entry.name == name) return (entry.kernel_forms & form) ? entry.kernel : NamedKernel::none;
    }
    return NamedKernel::none;
}

// Range form, for callers that hold the values in a tensor's storage.
inline GateMatrix gate_matrix(const std::string& name, const double* first, const double* last) {
    const gate_detail::GateEntry* entry = gate_entry(name);
    if (!entry) throw std::runtime_error("Unknown gate: " + name);
    return entry->build(gate_detail::read_params(first, last));
}

inline GateMatrix gate_matrix(const std::string& name, const std::vector<double>& params) {
    return gate_matrix(name, params.data(), params.data() + params.size());
}

// The matrix on the targets only: controlled names give their uncontrolled gate, every other name
// its `gate_matrix`.
inline GateMatrix base_gate_matrix(const std::string& name, const std::vector<double>& params) {
    const gate_detail::BaseEntry* entry =
        gate_detail::find_entry(gate_detail::kControlledGateBases, name);
    if (!entry) return gate_matrix(name, params);
    return entry->build(gate_detail::read_params(params.data(), params.data() + params.size()));
}

// Conjugate transpose of a square row-major matrix. A zero imaginary part comes back as -0.0.
inline GateMatrix dagger_matrix(const GateMatrix& matrix) {
    // The count stays 64-bit: a 32-bit count would wrap on huge inputs and pass a non-square
    // matrix as square.
    const std::size_t n = matrix.size();
    const std::size_t k = static_cast<std::size_t>(std::sqrt(static_cast<double>(n)));
    if (k * k != n) throw std::runtime_error("dagger_matrix: matrix is not square");
    GateMatrix result(n);
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = 0; j < k; ++j) result[i * k + j] = std::conj(matrix[j * k + i]);
    }
    return result;
}
