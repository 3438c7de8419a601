/*
 * Pins a new output device to one backend through an environment variable that is set only around
 * its opening.
 */
#include "device/OutputOpening.h"
#include "timing/OutputClock.h"

#include <cstdlib>

namespace testsupport
{
    juce::String openOutputOn (std::unique_ptr<OutputDevice>& device, const juce::String& backend, double rate)
    {
        setenv ("ARDAVEL_OUTPUT", backend.toRawUTF8(), 1);
        device = std::make_unique<OutputDevice> ("Default output", "Desktop output", OutputClock::instance());
        juce::BigInteger outputs;
        // Bits 0 and 1: two channels.
        outputs.setRange (0, 2, true);
        const auto error = device->open ({}, outputs, rate, 1024); // the backend is chosen here
        // Reached after a failed open too, so the choice does not outlive this call.
        unsetenv ("ARDAVEL_OUTPUT");
        return error;
    }
}
