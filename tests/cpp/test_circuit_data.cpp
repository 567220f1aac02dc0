/*
 * Checks how circuit records copy and release what they hold, and how refused memory reservations
 * are worded. The circuit tests build a record around a Python list, copy and assign it, and
 * compare the list's reference count around each scope, so they need a running Python interpreter.
 * The admission tests chain reservations on one object, whose remaining terms then show up in the
 * error text of the request that fails.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <variant>

#include "circuit/circuit_data.hpp"
#include "runtime/memory_admission.hpp"

namespace {

CircuitData sample_record(PyObject* tensor) {
    CircuitData cd;
    cd.num_qubits = 3;
    CircuitInstruction ins;
    ins.name = "RX";
    ins.targets = {1};
    ins.params = std::vector<double>{0.25, 0.5};
    ins.is_parametric = true;
    cd.instructions.push_back(ins);
    cd.param_table.prefix = "theta";
    cd.param_table.num_params = 1;
    cd.param_table.entries.push_back({"theta[0]", std::vector<double>{}});
    cd.self_ptr = &cd;
    cd.param_tensor = tensor;
    // The record holds a reference of its own, given back when it is destroyed. The X form accepts
    // the null tensor that one test passes.
    Py_XINCREF(tensor);
    cd.param_shape = {1, 2};
    cd.param_dtype = 7;
    return cd;
}

}  // namespace

TEST(CircuitRecords, NewValuesAreEmptyListsNotZero) {
    CircuitInstruction ins;
    // Index 1 is the list alternative of the variant, so a new value means "no numbers" rather
    // than the single number 0.0.
    EXPECT_EQ(ins.params.index(), 1u);
    EXPECT_TRUE(std::get<1>(ins.params).empty());
    ParameterEntry entry;
    EXPECT_EQ(entry.value.index(), 1u);
    CircuitData cd;
    EXPECT_EQ(cd.num_qubits, 0);
    EXPECT_EQ(cd.self_ptr, nullptr);
    EXPECT_EQ(cd.param_tensor, nullptr);
    EXPECT_EQ(cd.param_data, nullptr);
    EXPECT_FALSE(cd.use_param_tensor);
    EXPECT_EQ(cd.param_dtype, 0);
}

TEST(CircuitRecords, CopyTakesOneReferenceAndDestroyReleasesIt) {
    PyObject* tensor = PyList_New(0);
    // Counts are compared with this starting value, which already includes the test's own
    // reference.
    const auto base = Py_REFCNT(tensor);
    {
        CircuitData original = sample_record(tensor);
        EXPECT_EQ(Py_REFCNT(tensor), base + 1);
        {
            CircuitData copy(original);
            EXPECT_EQ(Py_REFCNT(tensor), base + 2);
            EXPECT_EQ(copy.param_tensor, tensor);
            // The copy keeps the source's self pointer, not its own address.
            EXPECT_EQ(copy.self_ptr, original.self_ptr);
            EXPECT_EQ(copy.instructions.size(), 1u);
            EXPECT_EQ(std::get<1>(copy.instructions[0].params), (std::vector<double>{0.25, 0.5}));
            EXPECT_EQ(copy.param_table.entries[0].name, "theta[0]");
            EXPECT_EQ(copy.param_shape, original.param_shape);
        }
        EXPECT_EQ(Py_REFCNT(tensor), base + 1);
        CircuitData assigned;
        assigned = original;
        EXPECT_EQ(Py_REFCNT(tensor), base + 2);
        // Assigning an empty record must release the tensor held before, so the count falls from
        // base + 2 to base + 1.
        assigned = CircuitData();
        EXPECT_EQ(Py_REFCNT(tensor), base + 1);
    }
    EXPECT_EQ(Py_REFCNT(tensor), base);
    Py_DECREF(tensor);
}

TEST(CircuitRecords, NullTensorStaysNullAndBufferIsShared) {
    double buffer[4] = {1, 2, 3, 4};
    CircuitData cd = sample_record(nullptr);
    // The buffer lives on the stack, so the record merely borrows it: a copy carries the same
    // address and must not free it.
    cd.param_data = buffer;
    {
        CircuitData copy(cd);
        EXPECT_EQ(copy.param_tensor, nullptr);
        EXPECT_EQ(copy.param_data, static_cast<void*>(buffer));
    }
    EXPECT_EQ(buffer[3], 4.0);  // destroying the copy leaves the buffer alone
}

TEST(CircuitRecords, SingleValueReadsAsListOfOne) {
    EXPECT_EQ(parameter_values(ParameterValue(0.75)), std::vector<double>{0.75});
    EXPECT_EQ(parameter_value_count(ParameterValue(0.75)), 1u);
    EXPECT_EQ(parameter_value_count(ParameterValue(std::vector<double>{1, 2, 3})), 3u);
}

TEST(MemoryAdmission, RefusalListsItsTermsAndThePhysicalMemory) {
    const uint64_t physical = physical_memory_bytes();
    ASSERT_NE(physical, UINT64_MAX);
    MemoryAdmission admission;
    // A zero term stays out of the message, and terms of the same name add up: 1024 + 512 = 1536
    // bytes, shown as 1.5 KiB.
    admission.reserve("state vector", 3 << 20).reserve("block buffers", 0).reserve("outcome strings", 1024);
    admission.reserve("branch cache", 4096).reserve("outcome strings", 512);
    // Giving back all 4096 bytes removes the term from the message.
    admission.release("branch cache", 4096);
    try {
        // Together with the earlier terms this passes 64 bits; a sum that wrapped around would
        // look small and be admitted.
        admission.reserve("result array", UINT64_MAX);
        FAIL() << "not refused";
    } catch (const std::bad_alloc& e) {
        EXPECT_EQ(std::string(e.what()), "needs more than 16 EiB (state vector 3.0 MiB, outcome strings 1.5 KiB, "
                                         "result array more than 16 EiB), physical memory " + bytes_text(physical));
    }
    EXPECT_EQ(bytes_text(512), "512 B");
    EXPECT_EQ(bytes_text(uint64_t{128} << 30), "128 GiB");
    EXPECT_EQ(bytes_text((uint64_t{5} << 40) / 2), "2.5 TiB");
}

TEST(MemoryAdmission, NamedFailureKeepsItsOwnError) {
    MemoryAdmission admission;
    // The callable passed with the request raises its own exception, which must reach the caller
    // in place of std::bad_alloc.
    EXPECT_THROW(admission.reserve("state vector", UINT64_MAX, [] { throw std::runtime_error("own"); }),
                 std::runtime_error);
}
