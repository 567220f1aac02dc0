"""Whether an allocation far beyond the machine's memory fails at once (heuristic overcommit),
so that a test may ask for one and expect MemoryError instead of a process the kernel kills."""
import pytest


def kernel_refuses_huge_allocations():
    try:
        with open("/proc/sys/vm/overcommit_memory") as f:
            return f.read().strip() == "0"
    except OSError:
        return False


needs_allocation_refusal = pytest.mark.skipif(
    not kernel_refuses_huge_allocations(),
    reason="needs the kernel to refuse an allocation beyond its memory")
