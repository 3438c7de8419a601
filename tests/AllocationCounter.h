#pragma once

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
