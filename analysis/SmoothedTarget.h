#pragma once

#include "framework/JuceWorkaround.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <limits>

ARDAVEL_JUCE_WORKAROUND ("SmoothedValue::setTargetValue's == and approximatelyEqual on negative values");

/** Sets a linear smoother's target, treating a target approximately equal to the
    current one as no change, so a repeated measurement never restarts a running ramp.

    JUCE 7.0.5 workaround: SmoothedValue::setTargetValue compares with ==, and its approximatelyEqual
    misjudges negative values (the dB targets here are negative), so the comparison is
    done here with a relative tolerance of one float epsilon of the larger magnitude,
    or an absolute one of the smallest normal float.
*/
inline void setSmoothedTarget (juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>& smoother, float newTarget) noexcept
{
    const auto current = smoother.getTargetValue();

    if (std::isfinite (current) && std::isfinite (newTarget))
    {
        const auto diff = std::abs (current - newTarget);

        if (diff <= std::numeric_limits<float>::min()
            || diff <= std::numeric_limits<float>::epsilon() * std::max (std::abs (current), std::abs (newTarget)))
            return;
    }
    else if (current == newTarget)
    {
        return;
    }

    smoother.setTargetValue (newTarget);
}
