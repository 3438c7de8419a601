#pragma once

#include <cstddef>

/** Counts calls of the global operator new made on the calling thread.

    AllocationCounter.cpp replaces every global operator new and delete of the test
    program, so an allocation anywhere (the program, JUCE, the standard library)
    shows up here.
*/
struct AllocationCounter
{
    /** Allocations made on this thread since the program started. */
    static std::size_t allocationsOnThisThread() noexcept;
};

/** Allocations made on this thread while the function runs. */
template <typename Function>
std::size_t countAllocations (Function&& function)
{
    const auto before = AllocationCounter::allocationsOnThisThread();
    function();
    return AllocationCounter::allocationsOnThisThread() - before;
}
