/*
 * Lets tests see what a component asks to have repainted and paint it when they choose. Requests
 * pile up through repaint() and paintDirtyAreas() drains them, while RecordingWindow puts such a
 * peer behind a real component.
 */
#include "support/RecordingPeer.h"

namespace testsupport
{
    RecordingPeer::RecordingPeer (juce::Component& componentToUse, int windowStyleFlags)
        : ComponentPeer (componentToUse, windowStyleFlags),
          bounds (componentToUse.getBounds())
    {
    }

    void RecordingPeer::repaint (const juce::Rectangle<int>& area)
    {
        requests.push_back (area);
        dirty.add (area);
    }

    juce::RectangleList<int> RecordingPeer::paintDirtyAreas (juce::Image& backBuffer)
    {
        auto painted = dirty;
        painted.clipTo (backBuffer.getBounds());
        // Emptied before painting, so a repaint asked for during handlePaint() is kept for the
        // next call.
        dirty.clear();
        requests.clear();

        if (painted.isEmpty())
            return painted;

        for (auto& area : painted)
            backBuffer.clear (area);

        const auto context = getComponent().getLookAndFeel().createGraphicsContext (backBuffer, {}, painted);
        handlePaint (*context);
        return painted;
    }

    RecordingPeer& RecordingWindow::show()
    {
        addToDesktop (0);
        setVisible (true);
        // The cast holds because createNewPeer() below makes nothing but RecordingPeers.
        return *static_cast<RecordingPeer*> (getPeer());
    }

    juce::ComponentPeer* RecordingWindow::createNewPeer (int windowStyleFlags, void*)
    {
        return new RecordingPeer (*this, windowStyleFlags); // the component owns its peer
    }
}
