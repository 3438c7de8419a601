#include "desktop/BusConnection.h"

#include <sdbus-c++/Error.h>

#include <poll.h>

std::unique_ptr<BusConnection> BusConnection::openSession (const std::string& name)
{
    try
    {
        return std::make_unique<BusConnection> (sdbus::createSessionBusConnection (name));
    }
    catch (const sdbus::Error&)
    {
        return nullptr;
    }
}

std::unique_ptr<BusConnection> BusConnection::openSystem()
{
    try
    {
        return std::make_unique<BusConnection> (sdbus::createSystemBusConnection());
    }
    catch (const sdbus::Error&)
    {
        return nullptr;
    }
}

BusConnection::BusConnection (std::unique_ptr<sdbus::IConnection> connectionToServe)
    : connection (std::move (connectionToServe))
{
    // Opening waited for the bus's answers: what came meanwhile is handled now.
    dispatch();
}

BusConnection::~BusConnection()
{
    // The registered callback captures `this`, so it must go before the object does.
    stopWatching();
}

void BusConnection::dispatch()
{
    if (connection == nullptr)
        return;

    try
    {
        // One at a time: the loop's own message queue would run a re-dispatch posted from here
        // before any X event, so a burst of calls would freeze the window until its end.
        const auto handled = connection->processPendingRequest();
        const auto poll = connection->getEventLoopPollData();

        // Called for a closed socket that has nothing more to give: the bus has gone.
        if (! handled && poll.fd == watchedFd)
        {
            pollfd state { watchedFd, POLLIN, 0 };

            if (::poll (&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            {
                stopWatching();
                return;
            }
        }

        watch (poll.fd, poll.events);

        if (const auto timeout = poll.getRelativeTimeout())
            startTimer (juce::jmax (1, (int) ((timeout->count() + 999) / 1000)));
        else
            stopTimer();
    }
    catch (const sdbus::Error&)
    {
        stopWatching();
    }
}

void BusConnection::timerCallback()
{
    // Makes the timer one-shot; dispatch() starts it again if a deadline remains.
    stopTimer();
    dispatch();
}

void BusConnection::watch (int fd, short events)
{
    events = (short) (events | POLLIN);

    if (fd == watchedFd && events == watchedEvents)
        return;

    if (watchedFd >= 0)
        juce::LinuxEventLoop::unregisterFdCallback (watchedFd);

    watchedFd = fd;
    watchedEvents = events;

    // Called on the message thread, from its own loop; the callback may stop watching itself.
    juce::LinuxEventLoop::registerFdCallback (
        fd, [this] (int) { dispatch(); }, events);
}

void BusConnection::stopWatching()
{
    stopTimer();

    if (watchedFd >= 0)
        juce::LinuxEventLoop::unregisterFdCallback (watchedFd);

    watchedFd = -1;
    watchedEvents = 0;
}
