"""Whether an allocation far beyond the machine's memory fails at once (heuristic overcommit),
so that a test may ask for one and expect MemoryError instead of a process the kernel kills."""
import os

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
