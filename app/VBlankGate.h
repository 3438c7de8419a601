#pragma once

#include "framework/JuceWorkaround.h"

#include <juce_gui_basics/juce_gui_basics.h>

ARDAVEL_JUCE_WORKAROUND ("that the X11 peer's refresh timer is still a LinuxVBlankManager (the RTTI name isRefreshTimer looks for) started by startTimerHz, with no way to stop it");

/** JUCE 7.0.5 workaround: the X11 peer runs a timer at the display's refresh rate for the
    window's whole life (LinuxVBlankManager in juce_linux_Windowing.cpp; 100 Hz where the X server
    reports no rate), and each tick wakes the timer thread and the message thread to look for
    areas to repaint, whether or not any were asked for. The framework offers no way to stop it.

    So the program is linked with --wrap on four framework functions (see
    app/CMakeLists.txt; VBlankGate.cpp defines the wrappers): Timer::startTimerHz, which the peer
    alone calls, hands over its refresh timer; Timer's destructor forgets it; every other
    Timer::startTimer, and every X event that reaches the message loop
    (LinuxEventLoop::registerFdCallback's callback), counts as a sign that something may be
    painted soon. The gate stops the refresh timers once a few seconds have passed with no such
    sign and no text being edited, and starts them again at the next sign: a repaint asked for by
    input, by the window being exposed or by a widget's own timer is then painted at the next
    refresh as before.

    The displays (analysis/DisplayTimer.h) are no sign: after each of their shared ticks the gate
    runs one refresh at once (refreshNow()), which paints what they asked for, and anything else
    waiting, at the displays' pace instead of the screen's. Nor is the X server's word that a
    paint has reached the screen (an XShm completion), which follows each of those paints.

    Message thread, except activity() (any thread). */
class VBlankGate : private juce::ComponentPeer::VBlankListener,
                   private juce::AsyncUpdater
{
public:
    /** Watches the refresh ticks of the window's peer, to stop them once idle. */
    explicit VBlankGate (juce::ComponentPeer& peer);
    ~VBlankGate() override;

    /** How long the refresh keeps running after the last sign of activity: longer than the
        framework's own delayed repaints (a slider's value bubble hides after 2 s). */
    static constexpr juce::uint32 graceMs = 3000;

    /** Something may be painted soon: the refresh timers run (again). */
    static void activity();

    /** One refresh of every window now, as a tick of its refresh timer would run it. */
    static void refreshNow();

    /** While the window cannot be seen (minimised, unmapped: WindowVisibility), its refresh
        timer stays stopped whatever happens, and refreshNow() does not paint it; other windows
        (a message box) refresh as before. Seen again, it runs as after any sign of activity. */
    static void setHidden (bool hidden);
    static bool isHidden();

    /** Whether the watched window's refresh timer is known and stopped (not while it was never
        recognised, which leaves it running unseen); for the tests. */
    static bool isStopped();

private:
    void onVBlank() override;
    void handleAsyncUpdate() override;
    bool isIdle() const;

    juce::ComponentPeer& peer;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VBlankGate)
};
