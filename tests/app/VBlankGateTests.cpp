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
