#pragma once

#include "desktop/BusConnection.h"

#include <sdbus-c++/IProxy.h>
#include <sdbus-c++/Types.h>

/** Keeps the system from suspending while held: through the desktop portal's Inhibit on the
    session bus, or, where there is no portal, logind's on the system bus. Asks without waiting;
    the answer comes on the message thread. Where neither answers, it quietly does nothing. */
class SuspendInhibitor
{
public:
    explicit SuspendInhibitor (BusConnection& sessionBus);
    ~SuspendInhibitor();

    void setHeld (bool shouldHold);

    /** The reason the desktop shows for the inhibit. */
    static constexpr const char* reason = "Playing audio";

private:
    enum class Via
    {
        portal,
        logind,
        nothing
    };

    void ask();
    void askPortal();
    void askLogind();
    void answered (bool granted);
    void release();

    BusConnection& session;
    std::unique_ptr<BusConnection> system; // opened when logind is asked
    std::unique_ptr<sdbus::IProxy> portal, logind;
    std::unique_ptr<sdbus::IProxy> portalRequest; // the portal's handle of the inhibit held
    sdbus::UnixFd logindLock;                     // logind's: held while open
    Via via = Via::portal;
    bool wanted = false, asking = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SuspendInhibitor)
};
