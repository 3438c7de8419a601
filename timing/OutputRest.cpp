#include "timing/OutputRest.h"

#include <cstdint>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

OutputRest::OutputRest()
    : wakeDescriptor (eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

OutputRest::~OutputRest()
{
    if (wakeDescriptor >= 0)
        close (wakeDescriptor);
}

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
    wanted.store (false, std::memory_order_release);

    if (wakeDescriptor >= 0)
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = write (wakeDescriptor, &one, sizeof (one));
    }
}

void OutputRest::waitWhileWanted() noexcept
{
    if (wakeDescriptor < 0)
        return;

    while (isWanted())
    {
        pollfd descriptor { wakeDescriptor, POLLIN, 0 };

        if (poll (&descriptor, 1, -1) > 0)
        {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto read = ::read (wakeDescriptor, &count, sizeof (count));
        }
    }
}
