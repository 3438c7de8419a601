// Google Test first: the X11 headers the window's state is read through define None and Bool.
#include <gtest/gtest.h>

#include "app/WindowVisibility.h"
#include "support/DesktopSupport.h"
#include "support/TestSupport.h"

#include <cstring>
#include <functional>
#include <vector>

namespace
{
    /** What a window manager does to a window, from a connection of its own. */
    class Manager
    {
    public:
        // A null name makes Xlib open the display that DISPLAY names. When that fails the pointer
        // stays null, which isOpen() reports and the destructor checks; the other methods use it
        // unchecked, so a test must ask isOpen() first.
        Manager() : x (juce::X11Symbols::getInstance()), display (x->xOpenDisplay (nullptr)) {}
        ~Manager()
        {
            if (display != nullptr)
                x->xCloseDisplay (display);
        }

        bool isOpen() const noexcept { return display != nullptr; }

        void setWmState (::Window w, long state)
        {
            // WM_STATE holds two items, the state and an icon window (None here), and its type is
            // the WM_STATE atom itself. Xlib takes format 32 data as an array of long, even where
            // a long has 64 bits.
            const long data[] = { state, (long) None };
            const auto atom = atomFor ("WM_STATE");
            x->xChangeProperty (display, w, atom, atom, 32, PropModeReplace, reinterpret_cast<const unsigned char*> (data), 2);
            // Xlib buffers requests, and this connection reads no events that would send them.
            // Without the flush the change could stay here while the test waits for it.
            x->xFlush (display);
        }

        void setNetWmState (::Window w, const std::vector<const char*>& states)
        {
            // Atoms are widened to long for the same format 32 rule. The list given replaces the
            // whole property, so a state left out of it is cleared.
            std::vector<long> atoms;

            for (const auto* name : states)
                atoms.push_back ((long) atomFor (name));

            x->xChangeProperty (display, w, atomFor ("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*> (atoms.data()), (int) atoms.size());
            x->xFlush (display);
        }

        void remove (::Window w, const char* property)
        {
            x->xDeleteProperty (display, w, atomFor (property));
            x->xFlush (display);
        }

        void setName (::Window w, const char* name)
        {
            x->xChangeProperty (display, w, atomFor ("WM_NAME"), XA_STRING, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*> (name), (int) std::strlen (name));
            x->xFlush (display);
        }

        void map (::Window w, bool shouldMap)
        {
            if (shouldMap)
                x->xMapWindow (display, w);
            else
                x->xUnmapWindow (display, w);

            x->xFlush (display);
        }

    private:
        // False asks the server to create an atom it does not have yet, so a name is usable even
        // if no window manager has ever set it.
        Atom atomFor (const char* name) { return x->xInternAtom (display, name, False); }

        juce::X11Symbols* x;
        ::Display* display;
    };
}

// Whether the window can be seen, as a window manager says it through the window's properties and
// its mapping, each told once as it changes: minimised (WM_STATE Iconic, or _NET_WM_STATE_HIDDEN
// among other states), unmapped, and every way back.
TEST (WindowVisibility, ToldWhenTheWindowIsMinimisedUnmappedOrShownAgain)
{
    if (! testsupport::hasDisplay())
        GTEST_SKIP() << "no display";

    juce::Component window;
    window.setBounds (0, 0, 200, 100);
    window.addToDesktop (0);
    window.setVisible (true);
    auto* peer = window.getPeer();
    ASSERT_NE (peer, nullptr);
    // A window id belongs to the X server, not to one connection, so the manager can change JUCE's
    // window from its own.
    const auto w = (::Window) peer->getNativeHandle();
    Manager manager;
    ASSERT_TRUE (manager.isOpen());

    // Declared outside the block because the callback writes to it by reference, and so that the
    // second watcher below can use it too.
    std::vector<bool> told;

    {
        WindowVisibility visibility (*peer, [&] (bool hidden) { told.push_back (hidden); });
        ASSERT_TRUE (testsupport::runUntil ([&] { return ! visibility.isHidden(); }, 2000)) << "a mapped window with no state is seen";

        // The steps run in order on one window, each starting from the state the last one left.
        // Mapping it again leaves it hidden because WM_STATE is still Iconic from the step before;
        // only removing that property shows it.
        const struct
        {
            const char* name;
            std::function<void()> action;
            bool hidden;
        } steps[] = {
            { "another property changes", [&] { manager.setName (w, "x"); }, false },
            { "WM_STATE Normal", [&] { manager.setWmState (w, NormalState); }, false },
            { "WM_STATE Iconic", [&] { manager.setWmState (w, IconicState); }, true },
            { "another property changes while iconic", [&] { manager.setName (w, "y"); }, true },
            { "WM_STATE Normal again", [&] { manager.setWmState (w, NormalState); }, false },
            { "_NET_WM_STATE_HIDDEN among others", [&] { manager.setNetWmState (w, { "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_HIDDEN" }); }, true },
            { "_NET_WM_STATE without it", [&] { manager.setNetWmState (w, { "_NET_WM_STATE_ABOVE" }); }, false },
            { "_NET_WM_STATE_HIDDEN alone", [&] { manager.setNetWmState (w, { "_NET_WM_STATE_HIDDEN" }); }, true },
            { "_NET_WM_STATE removed", [&] { manager.remove (w, "_NET_WM_STATE"); }, false },
            { "unmapped", [&] { manager.map (w, false); }, true },
            { "iconic while unmapped", [&] { manager.setWmState (w, IconicState); }, true },
            { "mapped, still iconic", [&] { manager.map (w, true); }, true },
            { "WM_STATE removed", [&] { manager.remove (w, "WM_STATE"); }, false },
        };

        // Counted from whatever has been told so far, so only the steps' own changes are checked.
        // The table turns hidden on or off eight times in thirteen steps, so eight more calls are
        // expected by the end.
        auto expectedChanges = told.size();

        for (const auto& step : steps)
        {
            SCOPED_TRACE (step.name);
            // Read before the action, since it decides whether this step should bring a call.
            const auto wasHidden = visibility.isHidden();
            step.action();

            if (step.hidden != wasHidden)
            {
                ++expectedChanges;
                EXPECT_TRUE (testsupport::runUntil ([&] { return visibility.isHidden() == step.hidden; }, 2000));
            }
            else
            {
                // With no change to wait for, the message loop runs for a fixed 100 ms, so that a
                // wrong call has time to arrive and be counted.
                testsupport::runUntil ([] { return false; }, 100);
                EXPECT_EQ (visibility.isHidden(), step.hidden);
            }

            // Fatal, because one extra or missing call would put the count out for the steps that
            // follow.
            ASSERT_EQ (told.size(), expectedChanges) << "told once per change";

            // Until the first change nothing may have been told, and back() on an empty vector is
            // undefined.
            if (! told.empty())
            {
                EXPECT_EQ (told.back(), visibility.isHidden());
            }
        }
    }

    // A window that cannot be seen already is said to be so at once.
    manager.setWmState (w, IconicState);
    // No watcher exists now; this gives the new state time to reach the server before the next one
    // is made.
    testsupport::runUntil ([] { return false; }, 100);
    told.clear();

    {
        WindowVisibility visibility (*peer, [&] (bool hidden) { told.push_back (hidden); });
        // Checked without running the message loop, so the constructor itself must have read the
        // state and called back.
        EXPECT_TRUE (visibility.isHidden());
        EXPECT_EQ (told, std::vector<bool> { true });
    }

    // This deletes the peer that both watchers were given, so it comes after their blocks have
    // ended.
    window.removeFromDesktop();
}

// Whether a display could be seen on its window is answered from the components alone.
TEST (WindowVisibility, AComponentIsVisibleOnAWindowWhenItAndItsParentsAreVisibleOnOne)
{
    if (! testsupport::hasDisplay())
        GTEST_SKIP() << "no display";

    juce::Component window, child;
    window.setBounds (0, 0, 200, 100);
    child.setBounds (10, 10, 20, 20);
    // The child's own visible flag is on from here, so the first refusal comes only from the
    // parent having no window yet.
    window.addAndMakeVisible (child);
    EXPECT_FALSE (WindowVisibility::isVisibleOnAWindow (child)) << "on no window";

    window.addToDesktop (0);
    window.setVisible (true);
    EXPECT_TRUE (WindowVisibility::isVisibleOnAWindow (child));

    child.setVisible (false);
    EXPECT_FALSE (WindowVisibility::isVisibleOnAWindow (child));
    // Switched back on so that the next refusal can come only from the parent being hidden.
    child.setVisible (true);
    window.setVisible (false);
    EXPECT_FALSE (WindowVisibility::isVisibleOnAWindow (child));

    window.removeFromDesktop();
}
