/*
 * A flag says whether to rest; an eventfd ends the sleep.
 */
#include "timing/OutputRest.h"

OutputRest& OutputRest::instance() noexcept
{
    static OutputRest rest;
    return rest;
}

void OutputRest::requestRest() noexcept
{
    wanted.store (true, std::memory_order_release);
}

void OutputRest::wake() noexcept
{
    // Cleared before signalling, or the woken thread could still see true and sleep again.
    wanted.store (false, std::memory_order_release);
    wakeDescriptor.signal();
}

void OutputRest::waitWhileWanted() noexcept
{
    if (wakeDescriptor.get() < 0)
        return;

    while (isWanted())
        wakeDescriptor.wait();
}
