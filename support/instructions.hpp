// One instruction from plain values, for the C++ tests and the benchmarks that build circuits.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "circuit/circuit_data.hpp"

inline CircuitInstruction make_instruction(const std::string& name, std::vector<int> targets,
                                           std::vector<int> ctrls = {}, std::vector<double> params = {}) {
    CircuitInstruction ins;
    ins.name = name;
    ins.targets = std::move(targets);
    ins.ctrls = std::move(ctrls);
    ins.params = std::move(params);
    return ins;
}
