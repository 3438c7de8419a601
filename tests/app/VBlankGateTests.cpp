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
// paints nothing. Seen again, the refresh runs and paints what was asked for meanwhile.
TEST (VBlankGate, PaintsNothingWhileTheWindowIsHidden)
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

    {
        VBlankGate gate (*peer);
        ASSERT_TRUE (testsupport::runUntil ([&] { return window.paints > 0; }, 5000)) << "the window was never painted";

        VBlankGate::setHidden (true);
        EXPECT_TRUE (VBlankGate::isStopped());
        const auto before = window.paints;

        for (int i = 0; i < 10; ++i)
        {
            window.repaint();
            VBlankGate::activity();
            VBlankGate::refreshNow();
            testsupport::runUntil ([] { return false; }, 30);
        }

        EXPECT_EQ (window.paints, before) << "painted while hidden";
        EXPECT_TRUE (VBlankGate::isStopped());

        VBlankGate::setHidden (false);
        EXPECT_FALSE (VBlankGate::isStopped());
        EXPECT_TRUE (testsupport::runUntil ([&] { return window.paints > before; }, 1000)) << "what was asked for while hidden was not painted once shown";
    }

    window.removeFromDesktop();
}
