#pragma once

#include "formats/CheckedAudioFormat.h"
#include "framework/JuceWorkaround.h"

ARDAVEL_JUCE_WORKAROUND ("JUCE's WAV and AIFF readers on absurd bit depths, rates and channel counts");

/** Reads a WAV or AIFF header before the framework's decoder does.

    JUCE 7.0.5 workaround: its WAV and AIFF readers divide by zero on some declared layouts
    (absurd bit depths, zero or negative rates) and loop for ever on others (thousands of
    channels). A header is read here first and refused when its layout is not one the
    decoder handles safely; a safe one also tells how many frames the file's bytes hold.
*/
class PcmHeaderCheck
{
public:
    enum class Container
    {
        wav,
        aiff
    };

    /** Where a PCM file's samples start and how they are laid out, as its header declares. */
    using Layout = CheckedAudioFormat::PcmLayout;

    enum class Verdict
    {
        notThisFormat, // not recognisably such a header: the decoder may look for itself
        unsafe,
        safe
    };

    /** Reads the header from the stream's current position, and leaves the stream where the
        reading stopped: the caller puts it back. */
    static Verdict read (juce::InputStream& stream, Container container, Layout& layout);

    /** The check a checked WAV or AIFF format runs before its decoder. */
    static CheckedAudioFormat::StreamCheck check (Container container);

private:
    PcmHeaderCheck() = delete;
};
