"""Memory limits for tests: whether an allocation far beyond the machine's memory fails at once
(heuristic overcommit), so that a test may ask for one and expect MemoryError instead of a process
the kernel kills; and a child process that sees less physical memory than the machine has."""
import os
import subprocess

import pytest


def kernel_refuses_huge_allocations():
    try:
        with open("/proc/sys/vm/overcommit_memory") as f:
            return f.read().strip() == "0"
    except OSError:
        return False


def under_address_sanitizer():
    """`make sanitize` preloads the ASan runtime, whose operator new reports a refused
    allocation and aborts the process instead of throwing std::bad_alloc."""
    return "libasan" in os.environ.get("LD_PRELOAD", "")


needs_allocation_refusal = pytest.mark.skipif(
    not kernel_refuses_huge_allocations() or under_address_sanitizer(),
    reason="needs the allocator to refuse an allocation beyond the machine's memory with "
           "std::bad_alloc (the kernel's heuristic overcommit, and no ASan runtime)")


PHYSICAL_MEMORY_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

long sysconf(int name) {
    static long (*real)(int);
    if (!real) real = (long (*)(int))dlsym(RTLD_NEXT, "sysconf");
    const char* bytes = getenv("FAKE_PHYSICAL_BYTES");
    if (name == _SC_PHYS_PAGES && bytes) return (long)(strtoull(bytes, NULL, 10) / (unsigned long)real(_SC_PAGESIZE));
    return real(name);
}
"""


def physical_memory_shim(directory):
    """A preloadable library, built with gcc in `directory`, under which sysconf(_SC_PHYS_PAGES)
    reports FAKE_PHYSICAL_BYTES of physical memory (when that variable is set), so that admission
    limits can be reached with modest sizes."""
    source = os.path.join(directory, "physical_memory_shim.c")
    library = os.path.join(directory, "physical_memory_shim.so")
    with open(source, "w") as f:
        f.write(PHYSICAL_MEMORY_SHIM)
    subprocess.run(["gcc", "-shared", "-fPIC", "-O2", "-o", library, source, "-ldl"], check=True)
    return library


def with_physical_memory(env, shim, nbytes):
    """`env` for a child process that sees `nbytes` of physical memory. The shim comes after any
    library already preloaded (a sanitizer runtime must stay first)."""
    preload = " ".join(filter(None, [env.get("LD_PRELOAD"), shim]))
    return dict(env, LD_PRELOAD=preload, FAKE_PHYSICAL_BYTES=str(nbytes))
