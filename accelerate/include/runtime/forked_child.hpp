// OpenMP after fork. GNU libgomp's thread pool does not survive fork(): in a child whose parent
// ran a parallel region, the first region waits for ever for pool threads that exist only in the
// parent. A module with parallel regions registers, once when it is loaded, a child handler after
// which its kernels run on the calling thread alone and enter no parallel region at all.
#pragma once

#include <pthread.h>

#include <atomic>

namespace forked_child_detail {
inline std::atomic<bool> in_child{false};

// Runs in the child right after fork(); one atomic store is all it does.
inline void mark_child() { in_child.store(true, std::memory_order_relaxed); }
}  // namespace forked_child_detail

// True in a process forked from the one that loaded the module.
inline bool in_forked_child() { return forked_child_detail::in_child.load(std::memory_order_relaxed); }

// Once per module, at load. Registration fails only without memory; the module then keeps running
// its regions, as before.
inline bool register_fork_child_handler() {
    return pthread_atfork(nullptr, nullptr, forked_child_detail::mark_child) == 0;
}
