#include <Python.h>
#include <gtest/gtest.h>

#include "runtime/threads.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // As when a module is loaded: kernels of 15 qubits or more run on every hardware thread.
    init_hardware_threads();
    Py_Initialize();
    const int rc = RUN_ALL_TESTS();
    Py_Finalize();
    return rc;
}
