#pragma once

#include "framework/JuceWorkaround.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

ARDAVEL_JUCE_WORKAROUND ("that the X11 peer still tells nothing when its window is minimised or restored");

/** Whether a window can be seen: not while the window manager has it minimised (ICCCM's WM_STATE
    Iconic, or _NET_WM_STATE_HIDDEN, which a compositing manager sets for a minimised window it
    keeps mapped) nor while it is unmapped.

    JUCE 7.0.5 workaround: the X11 peer tells the program nothing when its window is minimised or
    restored (it only dismisses modal windows when WM_STATE changes), and asking it
    (ComponentPeer::isMinimised) is a round trip to the X server each time. So the window's
    properties and its mapping are watched on an X connection of this class's own, whose socket
    the message loop watches: a change comes as an event (PropertyNotify, MapNotify,
    UnmapNotify), the two properties are read again only when one of them changed, and nothing is
    asked of the server in between, however often the answer is wanted.

    While the window is hidden, the displays that follow a playing transport do not tick and
    nothing is painted (DisplayTimer::setWindowHidden, VBlankGate::setHidden, through onChange).

    Message thread. */
class WindowVisibility
{
public:
    /** Watches the peer's window; `onChange` is called with the new state at each change, and
        once from here when the window cannot be seen already. */
    WindowVisibility (juce::ComponentPeer& peer, std::function<void (bool hidden)> onChange);
    ~WindowVisibility();

    bool isHidden() const noexcept { return hidden; }

    /** Whether the component could be seen if its window is: it and its parents are visible, and
        it is on a window. Asks the window system nothing. */
    static bool isVisibleOnAWindow (const juce::Component& component);

private:
    struct Connection;

    void handleEvents();
    void update();

    std::unique_ptr<Connection> connection;
    std::function<void (bool)> onChange;
    bool mapped = false, iconic = false, netHidden = false;
    bool hidden = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WindowVisibility)
};
