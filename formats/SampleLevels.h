#pragma once

#include "formats/CheckedAudioFormat.h"

#include <cmath>

/** The lowest and highest sample of each channel in each group of frames, found in the samples
    as they are stored: the interleaved bytes of a PCM file, or a decoder's float channels.

    The figures are the ones AudioFormatReader::readMaxLevels gives for the same frames: integer
    samples as the framework reads them (scaled to 32 bits) divided by INT_MAX, floats as they are.
    Nothing is converted sample by sample where the processor has vector instructions for the
    sample type (SSE2 on x86-64: 8- and 16-bit integers and little-endian floats); other types,
    and other processors, take a plain loop.

    Results go to levels[group * numChannels + channel]. Floats can hold what is not sound: a
    sample that is not finite or lies beyond ±limit is taken as silence, and so is a whole group
    (all its channels) in which more than one sample in eight is such a sample. The levels are
    those of the samples as CheckedAudioFormatReader plays them, which silences by the same rule
    (silenceWhatIsNotSound). The float functions return the number of groups in which anything
    was silenced (integer samples never are).
*/
class SampleLevels
{
public:
    /** frames: numGroups * groupFrames interleaved frames laid out as `layout` says;
        groupFrames must be a multiple of 16. */
    static int fromPcm (const void* frames, const CheckedAudioFormat::PcmLayout& layout,
                        int numGroups, int groupFrames, float limit, juce::Range<float>* levels);

    /** channels: numChannels arrays of numGroups * groupFrames floats. */
    static int fromChannels (const float* const* channels, int numChannels,
                             int numGroups, int groupFrames, float limit, juce::Range<float>* levels);

    /** channels: numChannels arrays of numGroups * groupFrames integers, as the framework's
        readers give them (scaled to 32 bits). */
    static void fromChannels (const int* const* channels, int numChannels, int numGroups, int groupFrames,
                              juce::Range<float>* levels);

    /** Whether a sample is sound: finite and within ±limit. */
    static bool isSound (float sample, float limit) noexcept { return std::abs (sample) <= limit; } // false for NaN

    /** Whether a group is silenced as a whole: more than one sample in eight is not sound. */
    static bool isMostlyNotSound (int samplesNotSound, int samplesInGroup) noexcept { return samplesNotSound * 8 > samplesInGroup; }

    /** Silences, in place, what is not sound in one group of numFrames frames: each sample that
        is not, and every sample of the group when isMostlyNotSound says so. Returns the number
        of samples that were not sound. */
    static int silenceWhatIsNotSound (float* const* channels, int numChannels, int numFrames, float limit);

private:
    SampleLevels() = delete;
};
