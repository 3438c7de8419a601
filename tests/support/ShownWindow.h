#pragma once

#include "analysis/DisplayTimer.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace testsupport
{
    /** The window a test shows its displays on (they are on none): each can be seen, and the
        shared ticks it is told of are counted where asked. */
    class ShownWindow : public DisplayTimer::Host
    {
    public:
        ShownWindow() = default;
        explicit ShownWindow (int& sharedTicks) : counted (&sharedTicks) {}

        void displaysTicked() override
        {
            if (counted != nullptr)
                ++*counted;
        }

        bool canBeSeen (const juce::Component&) override { return true; }

    private:
        int* counted = nullptr;
    };
}
