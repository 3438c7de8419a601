/*
 * Counts a thread's heap requests between a scope's constructor and destructor: the scope sets a
 * per-thread flag, which the allocator replacements test before forwarding to glibc. In sanitizer
 * builds the replacements are left out and the count stays 0.
 */
#include "support/AllocationCounter.h"

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ARDAVEL_COUNT_ALLOCATIONS 0
#else
#define ARDAVEL_COUNT_ALLOCATIONS 1
#endif

namespace
{
    thread_local bool counting = false;
    thread_local int allocations = 0;
}

#if ARDAVEL_COUNT_ALLOCATIONS
// glibc's own allocator entry points; the definitions below take the place of the
// public names for the whole process and forward to them.
extern "C" void* __libc_malloc (size_t);
extern "C" void* __libc_calloc (size_t, size_t);
extern "C" void* __libc_realloc (void*, size_t);

extern "C" void* malloc (size_t size)
{
    if (counting)
        ++allocations;

    return __libc_malloc (size);
}

extern "C" void* calloc (size_t num, size_t size)
{
    if (counting)
        ++allocations;

    return __libc_calloc (num, size);
}

extern "C" void* realloc (void* ptr, size_t size)
{
    // Calls are counted, not live blocks: a malloc followed by two reallocs of it adds 3.
    if (counting)
        ++allocations;

    return __libc_realloc (ptr, size);
}
#endif

ScopedAllocationCount::ScopedAllocationCount()
{
    // Scopes on one thread share this counter and flag, so they must not nest: an inner one zeroes
    // the outer's count and its end stops the counting.
    allocations = 0;
    counting = true;
}

ScopedAllocationCount::~ScopedAllocationCount()
{
    counting = false;
}

int ScopedAllocationCount::count() const
{
    return allocations;
}

bool ScopedAllocationCount::isAvailable()
{
    return ARDAVEL_COUNT_ALLOCATIONS != 0;
}
