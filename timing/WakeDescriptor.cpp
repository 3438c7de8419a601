/*
 * Keeps wake-ups as an eventfd count, so a signal sent before the wait still ends it.
 */
#include "timing/WakeDescriptor.h"

#include <cstdint>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

WakeDescriptor::WakeDescriptor()
    : descriptor (eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

WakeDescriptor::~WakeDescriptor()
{
    if (descriptor >= 0)
        close (descriptor);
}

void WakeDescriptor::signal() noexcept
{
    if (descriptor < 0)
        return;

    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write (descriptor, &one, sizeof (one));
}

void WakeDescriptor::clear() noexcept
{
    if (descriptor < 0)
        return;

    // Three signals before this read leave a count of 3, which it resets to 0.
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read (descriptor, &count, sizeof (count));
}

void WakeDescriptor::wait() noexcept
{
    if (descriptor < 0)
        return;

    pollfd wake { descriptor, POLLIN, 0 };

    // Timeout -1 sets no limit; a signal handler's interruption returns -1, ending the wait
    // uncleared.
    if (poll (&wake, 1, -1) > 0)
        clear();
}
