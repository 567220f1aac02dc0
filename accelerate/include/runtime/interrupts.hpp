// Ctrl-C during a long call. The interpreter runs its signal handlers only on a thread that holds
// the interpreter lock, so only the calling thread of a call asks for them, between units of work
// (gates, chunks of shots, builder steps). A handler that raises (SIGINT's default raises
// KeyboardInterrupt) ends the call with that exception, unwinding and freeing everything it built.
//
// The threads of a parallel region hold no interpreter state and must never call into Python;
// inside an `InterruptibleRegion` the calling thread polls and the other threads learn of a
// pending stop through the region's atomic flag.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

class InterruptibleRegion;

namespace interrupt_detail {
// The region the running thread has joined, if any.
inline thread_local InterruptibleRegion* joined_region = nullptr;

// Thrown inside a region by the threads that stop; the call raises the Python exception after it.
struct RegionStopped {};
}  // namespace interrupt_detail

// Made on the calling thread before a parallel region whose threads call `check_interrupt()`;
// the region's work runs through `run`, and the calling thread calls `finish()` once the region
// has ended. Nothing may leave an OpenMP region, so `run` keeps the first failure for `finish()`.
class InterruptibleRegion {
public:
    InterruptibleRegion() = default;
    InterruptibleRegion(const InterruptibleRegion&) = delete;
    InterruptibleRegion& operator=(const InterruptibleRegion&) = delete;

    // Any thread of the region: one unit of work as a member of the region, skipped once the
    // region has stopped; a failure, the first of the region, is kept for `finish()`.
    template <class Work>
    void run(const Work& work) noexcept {
        if (stopped()) return;
        const Member member(*this);
        try {
            work();
        } catch (...) {
            const std::lock_guard<std::mutex> guard(failure_lock_);
            if (!failure_) failure_ = std::current_exception();
        }
    }

    // Any thread of the region: throws `RegionStopped` once the call is to stop.
    void checkpoint() {
        if (!stopped_.load(std::memory_order_relaxed) && std::this_thread::get_id() == caller_ &&
            PyErr_CheckSignals() != 0)
            stopped_.store(true, std::memory_order_relaxed);
        if (stopped_.load(std::memory_order_relaxed)) throw interrupt_detail::RegionStopped{};
    }

    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

    // The calling thread, after the region: the handler's exception, when one stopped it, else the
    // first failure. The handler's takes precedence, as the kept failure may be one of its stops.
    void finish() const {
        if (stopped()) throw pybind11::error_already_set();
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    // The running thread's membership, for the length of one unit of work.
    class Member {
    public:
        explicit Member(InterruptibleRegion& region) : previous_(interrupt_detail::joined_region) {
            interrupt_detail::joined_region = &region;
        }
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;
        ~Member() { interrupt_detail::joined_region = previous_; }

    private:
        InterruptibleRegion* previous_;
    };

    const std::thread::id caller_ = std::this_thread::get_id();
    std::atomic<bool> stopped_{false};
    std::mutex failure_lock_;
    std::exception_ptr failure_;
};

// Between units of work. Outside a region it must run on the calling thread (interpreter lock held).
inline void check_interrupt() {
    if (InterruptibleRegion* region = interrupt_detail::joined_region) {
        region->checkpoint();
        return;
    }
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

// For loops of many small steps (one call above costs about as much as a one-qubit gate): asks
// once `period` units of work have been done since the last time, so the wait for Ctrl-C stays
// bounded by that much work whatever the step size.
class InterruptPacer {
public:
    explicit InterruptPacer(uint64_t period) : period_(period) {}

    void step(uint64_t work) {
        done_ += work;
        if (done_ < period_) return;
        done_ = 0;
        check_interrupt();
    }

private:
    uint64_t period_;
    uint64_t done_ = 0;
};

// Amplitudes a state-vector walk updates between two checks (a gate on a larger state checks
// every time): a few dozen microseconds of work.
inline constexpr uint64_t amplitudes_between_interrupt_checks = uint64_t{1} << 16;
