#pragma once

#include <cstddef>

/** Counts heap allocations (malloc, calloc, realloc and everything built on them, such
    as operator new and JUCE's HeapBlock) made by the calling thread while a
    ScopedAllocationCount is alive. */
struct ScopedAllocationCount
{
    ScopedAllocationCount();
    ~ScopedAllocationCount();

    int count() const;

    /** False in sanitizer builds, whose own allocator cannot be wrapped here. */
    static bool isAvailable();
};

/** Allocations made on this thread while the function runs. */
template <typename Function>
std::size_t countAllocations (Function&& function)
{
    ScopedAllocationCount allocations;
    function();
    return (std::size_t) allocations.count();
}
