#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

namespace testsupport
{
    /** A window peer with no native window: it keeps every area its component asks to have
        repainted and paints them on request into a back buffer, as the desktop's own peer does
        on its next frame (clear the dirty areas, one paint pass clipped to their union). */
    class RecordingPeer : public juce::ComponentPeer
    {
    public:
        RecordingPeer (juce::Component& component, int windowStyleFlags);

        /** The repaint requests since the last paintDirtyAreas(), one entry per request. */
        const std::vector<juce::Rectangle<int>>& getRequests() const noexcept { return requests; }

        /** Paints the areas asked for into the back buffer, forgets them and returns their union. */
        juce::RectangleList<int> paintDirtyAreas (juce::Image& backBuffer);

        void* getNativeHandle() const override { return nullptr; }
        void setVisible (bool) override {}
        void setTitle (const juce::String&) override {}
        void setBounds (const juce::Rectangle<int>& newBounds, bool) override { bounds = newBounds; }
        juce::Rectangle<int> getBounds() const override { return bounds; }
        juce::Point<float> localToGlobal (juce::Point<float> p) override { return p + bounds.getPosition().toFloat(); }
        juce::Point<float> globalToLocal (juce::Point<float> p) override { return p - bounds.getPosition().toFloat(); }
        void setMinimised (bool shouldBeMinimised) override { minimised = shouldBeMinimised; }
        bool isMinimised() const override
        {
            ++minimisedQueries;
            return minimised;
        }

        /** How often isMinimised() was asked: on X11 each is a round trip to the server. */
        int getMinimisedQueries() const noexcept { return minimisedQueries; }
        void setFullScreen (bool) override {}
        bool isFullScreen() const override { return false; }
        void setIcon (const juce::Image&) override {}
        bool contains (juce::Point<int> localPos, bool) const override { return bounds.withZeroOrigin().contains (localPos); }
        OptionalBorderSize getFrameSizeIfPresent() const override { return {}; }
        juce::BorderSize<int> getFrameSize() const override { return {}; }
        bool setAlwaysOnTop (bool) override { return false; }
        void toFront (bool) override {}
        void toBehind (juce::ComponentPeer*) override {}
        bool isFocused() const override { return false; }
        void grabFocus() override {}
        void repaint (const juce::Rectangle<int>& area) override;
        void performAnyPendingRepaintsNow() override {}
        void setAlpha (float) override {}
        juce::StringArray getAvailableRenderingEngines() override { return { "Software Renderer" }; }
        void textInputRequired (juce::Point<int>, juce::TextInputTarget&) override {}

    private:
        juce::Rectangle<int> bounds;
        bool minimised = false;
        mutable int minimisedQueries = 0;
        std::vector<juce::Rectangle<int>> requests;
        juce::RectangleList<int> dirty;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RecordingPeer)
    };

    /** A top-level component that goes on the desktop through a RecordingPeer. */
    class RecordingWindow : public juce::Component
    {
    public:
        RecordingWindow() = default;

        /** Puts the window on the desktop, visible, and returns its peer. */
        RecordingPeer& show();

    protected:
        juce::ComponentPeer* createNewPeer (int windowStyleFlags, void* nativeWindowToAttachTo) override;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RecordingWindow)
    };
}
