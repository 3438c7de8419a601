#include "app/VBlankGate.h"
#include "support/DesktopSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace
{
    struct CountingPaints : public juce::Component
    {
        void paint (juce::Graphics& g) override
        {
            ++paints;
            g.fillAll (juce::Colours::darkgrey);
        }

        int paints = 0;
    };

    /** Moves the pointer to (x, y) of the window, through the X server as a mouse moves it
        (xdotool's XTest motion). */
    bool movePointer (juce::ComponentPeer& peer, int x, int y)
    {
        const auto window = juce::String ((juce::pointer_sized_uint) peer.getNativeHandle());
        juce::ChildProcess xdotool;

        return xdotool.start (juce::StringArray { "xdotool", "mousemove", "--window", window, juce::String (x), juce::String (y) }, 0)
               && xdotool.waitForProcessToFinish (5000) && xdotool.getExitCode() == 0;
    }
}

// Left alone, the window's refresh stops once the grace period has passed with no sign of
// activity, and a repaint asked for then waits; input (the pointer moved onto the window, as a
// mouse moves it) starts the refresh again, which paints what was asked for.
TEST (VBlankGate, StopsTheRefreshWhenIdleAndStartsItAgainAtInput)
{
    if (! testsupport::hasDisplay())
        GTEST_SKIP() << "no display";

    CountingPaints window;
    window.setOpaque (true);
    window.setBounds (0, 0, 200, 100);
    window.addToDesktop (0);
    window.setVisible (true);

    auto* peer = window.getPeer();
    ASSERT_NE (peer, nullptr);

    // The pointer starts off the window, so that moving it there is input the window gets.
    ASSERT_TRUE (movePointer (*peer, 500, 400)) << "xdotool could not move the pointer";

    {
        VBlankGate gate (*peer);
        const auto start = juce::Time::getMillisecondCounter();
        ASSERT_TRUE (testsupport::runUntil ([&] { return window.paints > 0; }, 5000)) << "the window was never painted";
        EXPECT_FALSE (VBlankGate::isStopped()) << "the refresh was stopped at once";

        ASSERT_TRUE (testsupport::runUntil ([] { return VBlankGate::isStopped(); }, (int) VBlankGate::graceMs + 3000))
            << "the window's refresh never stopped (its timer not recognised, or never idle)";
        EXPECT_GE (juce::Time::getMillisecondCounter() - start, VBlankGate::graceMs) << "stopped before the grace period had passed";

        const auto before = window.paints;
        window.repaint();
        testsupport::runUntil ([] { return false; }, 300);
        EXPECT_EQ (window.paints, before) << "painted while the refresh was stopped";
        EXPECT_TRUE (VBlankGate::isStopped()) << "a repaint alone started the refresh";

        ASSERT_TRUE (movePointer (*peer, 50, 50)) << "xdotool could not move the pointer";
        EXPECT_TRUE (testsupport::runUntil ([] { return ! VBlankGate::isStopped(); }, 1000)) << "the pointer moved onto the window did not start the refresh";
        EXPECT_TRUE (testsupport::runUntil ([&] { return window.paints > before; }, 1000)) << "what was asked for while stopped was not painted after the input";
    }

    window.removeFromDesktop();
}

// While the window cannot be seen, nothing paints it: its refresh stays stopped whatever signs of
// activity come (an X event, a widget's timer), and the paint that follows the displays' ticks
// does not paint it. Another window of the program (a message box opened over the bus) is painted
// as ever. Seen again, the window's refresh runs and paints what was asked for meanwhile.
TEST (VBlankGate, PaintsNothingWhileTheWindowIsHidden)
{
    if (! testsupport::hasDisplay())
        GTEST_SKIP() << "no display";

    CountingPaints window, other;

    for (auto* w : { &window, &other })
    {
        w->setOpaque (true);
        w->setBounds (w == &window ? 0 : 300, 0, 200, 100);
        w->addToDesktop (0);
        w->setVisible (true);
    }

    auto* peer = window.getPeer();
    ASSERT_NE (peer, nullptr);

    {
        VBlankGate gate (*peer);
        ASSERT_TRUE (testsupport::runUntil ([&] { return window.paints > 0 && other.paints > 0; }, 5000)) << "the windows were never painted";

        VBlankGate::setHidden (true);
        EXPECT_TRUE (VBlankGate::isStopped());
        const auto before = window.paints, otherBefore = other.paints;

        for (int i = 0; i < 10; ++i)
        {
            window.repaint();
            other.repaint();
            VBlankGate::activity();
            VBlankGate::refreshNow();
            testsupport::runUntil ([] { return false; }, 30);
        }

        EXPECT_EQ (window.paints, before) << "painted while hidden";
        EXPECT_GE (other.paints, otherBefore + 5) << "the other window was not painted";
        EXPECT_TRUE (VBlankGate::isStopped());

        VBlankGate::setHidden (false);
        EXPECT_FALSE (VBlankGate::isStopped());
        EXPECT_TRUE (testsupport::runUntil ([&] { return window.paints > before; }, 1000)) << "what was asked for while hidden was not painted once shown";
    }

    window.removeFromDesktop();
    other.removeFromDesktop();
}
