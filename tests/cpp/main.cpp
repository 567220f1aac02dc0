#include <Python.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    Py_Initialize();
    const int rc = RUN_ALL_TESTS();
    Py_Finalize();
    return rc;
}
