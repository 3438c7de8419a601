#include "app/VBlankGate.h"
#include "support/RecordingPeer.h"

#include <gtest/gtest.h>

// Whether a display can be seen is asked of the window system once, then kept until the next sign
// of activity (on X11, minimising or restoring the window comes with X events, which are signs):
// sound playing with nobody at the window asks nothing each frame.
TEST (VBlankGate, AsksWhetherTheWindowIsMinimisedOnceUntilTheNextSignOfActivity)
{
    testsupport::RecordingWindow window;
    window.setBounds (0, 0, 200, 100);
    juce::Component display;
    display.setBounds (10, 10, 50, 50);
    window.addAndMakeVisible (display);
    auto& peer = window.show();

    {
        VBlankGate gate (peer);
        const auto asked = peer.getMinimisedQueries();

        EXPECT_TRUE (VBlankGate::isShowing (display));
        EXPECT_TRUE (VBlankGate::isShowing (display));
        EXPECT_EQ (peer.getMinimisedQueries(), asked + 1) << "asked once";

        peer.setMinimised (true);
        VBlankGate::activity();
        EXPECT_FALSE (VBlankGate::isShowing (display)) << "asked again after a sign";
        EXPECT_FALSE (VBlankGate::isShowing (display));
        EXPECT_EQ (peer.getMinimisedQueries(), asked + 2);

        peer.setMinimised (false);
        VBlankGate::activity();
        EXPECT_TRUE (VBlankGate::isShowing (display));

        display.setVisible (false);
        EXPECT_FALSE (VBlankGate::isShowing (display)) << "a hidden display, as Component::isShowing says";
        EXPECT_EQ (VBlankGate::isShowing (display), display.isShowing());
    }

    window.removeFromDesktop();
}
