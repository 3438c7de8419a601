#pragma once

#include <juce_events/juce_events.h>

#include <sdbus-c++/IConnection.h>

/** A D-Bus connection served on the message thread: JUCE's event loop watches its socket, and
    what arrives (method calls, replies, signals) is handled there, as the window's own events
    are. No thread of its own, and nothing wakes while the bus is quiet: a timer runs only while
    a call of ours waits for its reply, to end it at its time-out. One request is handled at a
    time: the bus says more are waiting by a time-out of zero, so the next one is handled from the
    timer, after the loop has seen to what else has come (a burst of calls leaves the window
    painting and the keys answering).

    A connection the bus has closed stops being watched; its users find it closed. */
class BusConnection : private juce::Timer
{
public:
    /** The session bus, owning `name`; nullptr, quietly, when there is no session bus or the
        name is taken. */
    static std::unique_ptr<BusConnection> openSession (const std::string& name);

    /** The system bus; nullptr, quietly, when there is none. */
    static std::unique_ptr<BusConnection> openSystem();

    explicit BusConnection (std::unique_ptr<sdbus::IConnection> connectionToServe);
    ~BusConnection() override;

    sdbus::IConnection& get() noexcept { return *connection; }

    bool isOpen() const noexcept { return watchedFd >= 0; }

    /** Handles what has arrived and sends what waits to be sent; called by the loop, and after
        a call, a reply or a signal of ours went out from outside it. */
    void dispatch();

private:
    void timerCallback() override;
    void watch (int fd, short events);
    void stopWatching();

    std::unique_ptr<sdbus::IConnection> connection;
    int watchedFd = -1;
    short watchedEvents = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BusConnection)
};
