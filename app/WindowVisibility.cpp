/*
 * Follows one window's state over a private X connection and reports when it becomes hidden or
 * seen. The constructor asks for events, takes a first reading and registers the socket with the
 * message loop. From then on handleEvents() drains the queue, has update() read the properties
 * again if one changed, and folds the three flags into `hidden`.
 */
#include "app/WindowVisibility.h"

// The display is opened and closed by the class; the window belongs to the peer.
struct WindowVisibility::Connection
{
    ::Display* display = nullptr;
    ::Window window = 0;
    Atom wmState = None, netWmState = None, netWmStateHidden = None;
};

WindowVisibility::WindowVisibility (juce::ComponentPeer& peer, std::function<void (bool)> changed)
    : connection (std::make_unique<Connection>()),
      onChange (std::move (changed))
{
    auto* x = juce::X11Symbols::getInstance();
    auto& c = *connection;
    c.window = (::Window) peer.getNativeHandle();
    c.display = x->xOpenDisplay (nullptr); // the display the framework opened, as it opened it

    // With nothing to watch, `hidden` stays false: the window counts as seen.
    if (c.display == nullptr || c.window == 0)
        return;

    c.wmState = x->xInternAtom (c.display, "WM_STATE", False);
    c.netWmState = x->xInternAtom (c.display, "_NET_WM_STATE", False);
    c.netWmStateHidden = x->xInternAtom (c.display, "_NET_WM_STATE_HIDDEN", False);

    // Events asked for first, then the state read: no change falls between the two.
    x->xSelectInput (c.display, c.window, PropertyChangeMask | StructureNotifyMask);

    XWindowAttributes attributes {};

    // A window that is mapped under an unmapped parent (IsUnviewable) counts as mapped. If the
    // call fails, `mapped` stays false until a MapNotify arrives.
    if (x->xGetWindowAttributes (c.display, c.window, &attributes) != 0)
        mapped = attributes.map_state != IsUnmapped;

    update();

    juce::LinuxEventLoop::registerFdCallback (x->xConnectionNumber (c.display), [this] (int) { handleEvents(); });

    // Events that came in with the answers above wait in Xlib's queue, not on the socket.
    handleEvents();
}

WindowVisibility::~WindowVisibility()
{
    if (connection->display == nullptr)
        return;

    auto* x = juce::X11Symbols::getInstance();
    // Unregistered first: the callback captures `this`, and the descriptor can be asked for only
    // while the display is open.
    juce::LinuxEventLoop::unregisterFdCallback (x->xConnectionNumber (connection->display));
    x->xCloseDisplay (connection->display);
}

bool WindowVisibility::isVisibleOnAWindow (const juce::Component& component)
{
    // isVisible() tells only of a component's own flag, hence the walk through the parents.
    for (auto* c = &component; c != nullptr; c = c->getParentComponent())
        if (! c->isVisible())
            return false;

    return component.getPeer() != nullptr;
}

void WindowVisibility::handleEvents()
{
    auto* x = juce::X11Symbols::getInstance();
    auto& c = *connection;
    auto propertiesChanged = false;

    // Reading the properties again may bring in more events: the queue is looked at after it.
    for (;;)
    {
        while (x->xPending (c.display) > 0)
        {
            XEvent event {};
            x->xNextEvent (c.display, &event);

            if (event.type == MapNotify && event.xmap.window == c.window)
                mapped = true;
            else if (event.type == UnmapNotify && event.xunmap.window == c.window)
                mapped = false;
            else if (event.type == PropertyNotify && event.xproperty.window == c.window)
                propertiesChanged = propertiesChanged || event.xproperty.atom == c.wmState || event.xproperty.atom == c.netWmState;
        }

        if (! propertiesChanged)
            break;

        propertiesChanged = false;
        update();
    }

    // One sign is enough to hide, but all three must clear before the window is seen again.
    const auto nowHidden = ! mapped || iconic || netHidden;

    if (nowHidden == hidden)
        return;

    // Stored before the call, so that isHidden() already gives the new answer inside onChange.
    hidden = nowHidden;

    if (onChange != nullptr)
        onChange (hidden);
}

void WindowVisibility::update()
{
    auto& c = *connection;

    {
        const juce::XWindowSystemUtilities::GetXProperty state (c.display, c.window, c.wmState, 0, 1, false, c.wmState);
        // Xlib delivers 32-bit items as unsigned longs, whatever a long's size, hence the cast. A
        // missing property has no items and reads as not iconic.
        iconic = state.success && state.numItems > 0 && state.actualFormat == 32
                 && *reinterpret_cast<const unsigned long*> (state.data) == IconicState;
    }

    // The length is in 32-bit units: at most 64 atoms are read.
    const juce::XWindowSystemUtilities::GetXProperty states (c.display, c.window, c.netWmState, 0, 64, false, XA_ATOM);
    netHidden = false;

    if (states.success && states.actualFormat == 32)
        for (unsigned long i = 0; i < states.numItems; ++i)
            netHidden = netHidden || reinterpret_cast<const unsigned long*> (states.data)[i] == c.netWmStateHidden;
}
