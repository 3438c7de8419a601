/*
 * Answers whether window tests can run, asking JUCE for a primary display only once DISPLAY is
 * set.
 */
#include "support/DesktopSupport.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

namespace testsupport
{
    bool hasDisplay()
    {
        return std::getenv ("DISPLAY") != nullptr && juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
    }
}
