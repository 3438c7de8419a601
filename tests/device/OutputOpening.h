#pragma once

#include "device/OutputDevice.h"

#include <memory>

namespace testsupport
{
    /** A device of the program's own made anew in `device` and opened on the one backend named
        ("pipewire", "PulseAudio", "alsa"...: as ARDAVEL_OUTPUT takes it) at the rate, in
        1024-frame blocks; the open's error, or empty. */
    juce::String openOutputOn (std::unique_ptr<OutputDevice>& device, const juce::String& backend, double rate = 44100.0);
}
