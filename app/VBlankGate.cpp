#include "app/VBlankGate.h"
#include "analysis/DisplayTimer.h"
#include "framework/JuceWorkaround.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <typeinfo>
#include <vector>

namespace
{
    struct RefreshTimer
    {
        juce::Timer* timer;
        int hz;
    };

    // The peers' refresh timers. Timers end on any thread, so the list has its own lock; the
    // audio thread never starts or ends a timer.
    std::mutex refreshLock;
    std::vector<RefreshTimer> refreshTimers;
    bool stopped = false;

    // While the watched window cannot be seen its refresh stays stopped, whatever happens; other
    // windows (a message box opened over the bus meanwhile) refresh as before.
    bool hidden = false;
    juce::Timer* ownRefresh = nullptr; // the watched window's refresh timer, once known
    juce::Timer* refreshing = nullptr; // the refresh refreshNow() runs at the moment (message thread)

    /** With the list's lock held: whether the timer is kept stopped. Until the watched window's
        own timer is known, every timer is. */
    bool isHeld (const juce::Timer* timer)
    {
        return hidden && (ownRefresh == nullptr || timer == ownRefresh);
    }

    std::atomic<juce::uint32> lastActivity { 0 };
    VBlankGate* gate = nullptr;

    // What the message loop calls for each descriptor it watches, as last registered (message thread).
    std::map<int, std::function<void (int)>> descriptorCallbacks;
    bool inputLeftInQueue = false;

    /** Takes the X server's word that copies of the windows to the screen are done (XShm
        completions) out of Xlib's queue, as the framework takes them before it paints; true when
        anything else is left there. With the X lock held. */
    bool otherThanPaintsCompletedQueued (juce::XWindowSystem& windowSystem, ::Display* display)
    {
        for (int i = juce::ComponentPeer::getNumPeers(); --i >= 0;)
            windowSystem.processPendingPaintsForWindow ((::Window) juce::ComponentPeer::getPeer (i)->getNativeHandle());

        return juce::X11Symbols::getInstance()->xEventsQueued (display, QueuedAlready) > 0;
    }

    /** JUCE 7.0.5 workaround: before a window paints, the framework takes the X server's word
        that its last paint reached the screen (processPendingPaintsForWindow), and looking for it
        reads whatever else has arrived on the X connection into Xlib's queue. The message loop
        watches only the connection's socket, which is then empty: input read that way waited
        until more came in, and while paints followed each other (a burst of bus calls loading
        file after file) clicks, keys and the wheel waited seconds for the paints to stop. */
    bool inputWaitsInQueue()
    {
        ARDAVEL_JUCE_WORKAROUND ("that processPendingPaintsForWindow still reads other events into Xlib's queue, unseen by the message loop");
        auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
        auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;

        if (display == nullptr)
            return false;

        const juce::XWindowSystemUtilities::ScopedXLock xLock;

        // The server's word that the last paint reached the screen follows every paint: no input.
        return juce::X11Symbols::getInstance()->xEventsQueued (display, QueuedAlready) > 0
               && otherThanPaintsCompletedQueued (*windowSystem, display);
    }

    /** What the message loop does when the X connection's socket has data: the framework's
        handler takes every event Xlib holds. */
    void handleXEvents()
    {
        auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
        auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;

        if (display == nullptr)
            return;

        const auto fd = juce::X11Symbols::getInstance()->xConnectionNumber (display);
        const auto found = descriptorCallbacks.find (fd);

        if (found != descriptorCallbacks.end())
            found->second (fd);
    }

    // Looks at the object's dynamic type, so the timer must be a live object. The mangled name
    // contains the class name, hence a substring search.
    bool isRefreshTimer (juce::Timer* timer)
    {
        return std::strstr (typeid (*timer).name(), "LinuxVBlankManager") != nullptr;
    }

    /** True when what woke the X connection was only the server saying that copies of the window
        to the screen are done (XShm completions): no sign of anything to paint, and one follows
        every paint of the display ticks. They are taken from the queue here, as the framework
        takes them before it paints; any other event remains for the framework. */
    bool onlyPaintsCompleted (int fd)
    {
        auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
        auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
        auto* x = juce::X11Symbols::getInstance();

        if (display == nullptr || fd != x->xConnectionNumber (display))
            return false;

        const juce::XWindowSystemUtilities::ScopedXLock xLock;

        // What has arrived is read first: the search for completions looks only at what has.
        if (x->xEventsQueued (display, QueuedAfterReading) == 0)
            return true;

        return ! otherThanPaintsCompletedQueued (*windowSystem, display);
    }
}

extern "C"
{
    // With --wrap, the linker sends calls of a function to its __wrap_ name and resolves __real_
    // to the framework's own code. The member functions' object is passed as the first argument.
    void __real__ZN4juce5Timer12startTimerHzEi (juce::Timer*, int);
    void __real__ZN4juce5Timer10startTimerEi (juce::Timer*, int);
    void __real__ZN4juce5TimerD2Ev (juce::Timer*);
    void __real__ZN4juce14LinuxEventLoop18registerFdCallbackEiSt8functionIFviEEs (int, std::function<void (int)>, short);

    void __wrap__ZN4juce5Timer12startTimerHzEi (juce::Timer* timer, int hz)
    {
        if (isRefreshTimer (timer))
        {
            const std::lock_guard<std::mutex> lock (refreshLock);
            auto known = false;

            for (auto& t : refreshTimers)
            {
                if (t.timer == timer)
                {
                    t.hz = hz;
                    known = true;
                }
            }

            if (! known)
                refreshTimers.push_back ({ timer, hz });

            // Started once the window is seen again.
            if (isHeld (timer))
                return;
        }

        VBlankGate::activity();
        __real__ZN4juce5Timer12startTimerHzEi (timer, hz);
    }

    void __wrap__ZN4juce5Timer10startTimerEi (juce::Timer* timer, int ms)
    {
        // The framework's window manager looks for focus changes every 1.7 s for as long as a
        // window exists, restarting its timer each time; what it finds comes with X events.
        // The displays' shared tick restarts itself as they start and stop, and paints what they
        // ask for itself (VBlankGate::refreshNow()).
        if (std::strstr (typeid (*timer).name(), "TopLevelWindowManager") == nullptr && ! DisplayTimer::isSharedTimer (timer))
            VBlankGate::activity();

        __real__ZN4juce5Timer10startTimerEi (timer, ms);
    }

    void __wrap__ZN4juce5TimerD2Ev (juce::Timer* timer)
    {
        {
            const std::lock_guard<std::mutex> lock (refreshLock);

            for (auto it = refreshTimers.begin(); it != refreshTimers.end(); ++it)
            {
                if (it->timer == timer)
                {
                    refreshTimers.erase (it);
                    break;
                }
            }

            if (timer == ownRefresh)
                ownRefresh = nullptr;
        }

        __real__ZN4juce5TimerD2Ev (timer);
    }

    void __wrap__ZN4juce14LinuxEventLoop18registerFdCallbackEiSt8functionIFviEEs (int fd, std::function<void (int)> callback, short eventMask)
    {
        std::function<void (int)> watched = [callback = std::move (callback)] (int descriptor) {
            // The framework's timer thread, which kept the approximate clock that input
            // handling reads up to date, now sleeps while no timer is due (see the build's
            // JUCE 7.0.5 workaround for it): reading the clock brings it up to date.
            ARDAVEL_JUCE_WORKAROUND ("that input handling still reads Time::getApproximateMillisecondCounter, which the patched timer thread no longer keeps fresh");
            juce::Time::getMillisecondCounter();

            if (! onlyPaintsCompleted (descriptor))
                VBlankGate::activity();

            callback (descriptor);
        };

        descriptorCallbacks[fd] = watched;
        __real__ZN4juce14LinuxEventLoop18registerFdCallbackEiSt8functionIFviEEs (fd, std::move (watched), eventMask);
    }
}

VBlankGate::VBlankGate (juce::ComponentPeer& peerToWatch)
    : peer (peerToWatch)
{
    gate = this;
    activity();
    peer.addVBlankListener (this);

    // One refresh now, as its timer would run it: the timer whose refresh calls this window's
    // listener is the window's own (onVBlank()).
    refreshNow();
}

VBlankGate::~VBlankGate()
{
    // The window may have made itself a new peer meanwhile.
    if (juce::ComponentPeer::isValidPeer (&peer))
        peer.removeVBlankListener (this);

    gate = nullptr;
    cancelPendingUpdate();

    const std::lock_guard<std::mutex> lock (refreshLock);
    ownRefresh = nullptr;
}

void VBlankGate::refreshNow()
{
    // Copied out of the lock, which a refresh's own listener (onVBlank) takes; kept between
    // calls, so that a frame allocates nothing.
    static std::vector<juce::Timer*> timers;
    timers.clear();

    {
        const std::lock_guard<std::mutex> lock (refreshLock);

        for (const auto& t : refreshTimers)
            if (! isHeld (t.timer))
                timers.push_back (t.timer);
    }

    // What a tick of the refresh timer does: the peer's refresh, which paints what was asked for.
    for (auto* timer : timers)
    {
        refreshing = timer;
        timer->timerCallback();
    }

    refreshing = nullptr;
}

void VBlankGate::activity()
{
    lastActivity.store (juce::Time::getMillisecondCounter(), std::memory_order_relaxed);

    if (gate == nullptr)
        return;

    if (! juce::MessageManager::existsAndIsCurrentThread())
    {
        gate->triggerAsyncUpdate();
        return;
    }

    const std::lock_guard<std::mutex> lock (refreshLock);

    if (! stopped)
        return;

    stopped = false;

    for (const auto& t : refreshTimers)
        if (! isHeld (t.timer) && ! t.timer->isTimerRunning())
            __real__ZN4juce5Timer12startTimerHzEi (t.timer, t.hz);
}

void VBlankGate::setHidden (bool shouldBeHidden)
{
    {
        const std::lock_guard<std::mutex> lock (refreshLock);
        hidden = shouldBeHidden;

        for (const auto& t : refreshTimers)
            if (isHeld (t.timer))
                t.timer->stopTimer();

        // Seen again: the window's refresh runs with the others (those running are left be), to
        // paint what the window system asks to have exposed.
        if (! hidden)
            stopped = true;
    }

    if (! shouldBeHidden)
        activity();
}

bool VBlankGate::isHidden()
{
    const std::lock_guard<std::mutex> lock (refreshLock);
    return hidden;
}

bool VBlankGate::isStopped()
{
    // A window whose refresh timer was never recognised refreshes unseen: never stopped.
    const std::lock_guard<std::mutex> lock (refreshLock);
    return ownRefresh != nullptr && ! ownRefresh->isTimerRunning();
}

void VBlankGate::handleAsyncUpdate()
{
    activity();

    if (std::exchange (inputLeftInQueue, false))
        handleXEvents();
}

bool VBlankGate::isIdle() const
{
    if (juce::Time::getMillisecondCounter() - lastActivity.load (std::memory_order_relaxed) < graceMs)
        return false;

    // A text box being edited blinks its caret on a timer of its own.
    return dynamic_cast<juce::TextEditor*> (juce::Component::getCurrentlyFocusedComponent()) == nullptr;
}

void VBlankGate::onVBlank()
{
#if JUCE_DEBUG
    // A refresh reached the window, so the framework runs a refresh timer: unless the gate holds
    // one, isRefreshTimer no longer knows it and the refresh runs on unseen, never stopped.
    static auto checked = false;

    if (! std::exchange (checked, true))
    {
        const std::lock_guard<std::mutex> lock (refreshLock);

        if (refreshTimers.empty())
        {
            juce::Logger::writeToLog ("VBlankGate: the window refreshes, but no refresh timer of the framework's was recognised "
                                      "(isRefreshTimer): the window's refresh is never stopped");
            jassertfalse;
        }
    }
#endif

    if (refreshing != nullptr)
    {
        const std::lock_guard<std::mutex> lock (refreshLock);
        ownRefresh = refreshing;
    }

    // Before each refresh paints: input the last paint left in Xlib's queue is handled next,
    // from the message queue, as the loop would have handled it.
    if (inputWaitsInQueue())
    {
        inputLeftInQueue = true;
        triggerAsyncUpdate();
    }

    if (! isIdle())
        return;

    const std::lock_guard<std::mutex> lock (refreshLock);
    stopped = true;

    for (const auto& t : refreshTimers)
        t.timer->stopTimer();
}
