#include "playback/ConvertingAudioSource.h"

#include <soxr.h>

#include <numeric>

namespace
{
    // Input frames read from the file at a time, and output frames thrown away at a time.
    constexpr int inputBlockSize = 2048;
    constexpr int discardBlockSize = 2048;

    // Output samples of real signal soxr settles on before the output that is kept after a seek:
    // more than its very-high-quality filter reaches at any of the ratios this program meets
    // (checked by the tests against a conversion that never seeks).
    constexpr double warmUpOutputSamples = 4096.0;

    juce::int64 floorDivide (juce::int64 a, juce::int64 b)
    {
        return a >= 0 ? a / b : -((-a + b - 1) / b);
    }
} // namespace

void ConvertingAudioSource::SoxrDeleter::operator() (soxr* r) const noexcept
{
    soxr_delete (r);
}

ConvertingAudioSource::ConvertingAudioSource (juce::PositionableAudioSource& inputToUse, int numChannels,
                                              double inRate, double outRate, const ChannelFoldDown::Speakers& speakers)
    : input (inputToUse),
      numInputChannels (numChannels),
      inputRate (inRate),
      outputRate (outRate),
      passThrough (juce::roundToInt (inRate) == juce::roundToInt (outRate) && numChannels <= 2),
      resamples (juce::roundToInt (inRate) != juce::roundToInt (outRate)),
      foldDown (numChannels > 2 ? speakers : ChannelFoldDown::Speakers {})
{
    jassert (numChannels <= 2 || (int) speakers.size() == numChannels);

    if (passThrough)
        return;

    inputBlock.setSize (juce::jmax (2, numInputChannels), inputBlockSize);
    stereoBlock.setSize (2, inputBlockSize);
    discarded.setSize (2, discardBlockSize);

    if (! resamples)
        return;

    // File and device rates are whole numbers of hertz.
    const auto in = (juce::int64) juce::roundToInt (inputRate);
    const auto out = (juce::int64) juce::roundToInt (outputRate);
    const auto divisor = std::gcd (in, out);
    inputStep = in / divisor;
    outputStep = out / divisor;
    warmUpSteps = (juce::int64) std::ceil (warmUpOutputSamples / (double) outputStep) + 1;

    const auto io = soxr_io_spec (SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const auto quality = soxr_quality_spec (SOXR_VHQ, 0);
    const auto runtime = soxr_runtime_spec (1);
    soxr_error_t error = nullptr;
    resampler.reset (soxr_create (inputRate, outputRate, 2, &error, &io, &quality, &runtime));
    jassert (error == nullptr && resampler != nullptr);
}

ConvertingAudioSource::~ConvertingAudioSource() = default;

void ConvertingAudioSource::prepareToPlay (int samplesPerBlockExpected, double)
{
    if (passThrough)
    {
        input.prepareToPlay (samplesPerBlockExpected, inputRate);
        return;
    }

    input.prepareToPlay (inputBlockSize, inputRate);
    convertedPosition = -1; // the next block starts the converter afresh
}

void ConvertingAudioSource::releaseResources()
{
    input.releaseResources();
}

void ConvertingAudioSource::setNextReadPosition (juce::int64 newPosition)
{
    if (passThrough)
        input.setNextReadPosition (newPosition);
    else
        nextReadPosition = newPosition;
}

juce::int64 ConvertingAudioSource::getNextReadPosition() const
{
    return passThrough ? input.getNextReadPosition() : nextReadPosition.load();
}

juce::int64 ConvertingAudioSource::getTotalLength() const
{
    if (passThrough)
        return input.getTotalLength();

    // The output samples that fall before the file's end.
    const auto inputLength = input.getTotalLength();
    return (inputLength * outputStep + inputStep - 1) / inputStep;
}

void ConvertingAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    if (passThrough)
    {
        input.getNextAudioBlock (info);
        return;
    }

    if (info.numSamples <= 0)
        return;

    const auto position = nextReadPosition.load();

    if (! resamples)
    {
        foldInto (info, position);
    }
    else if (resampler == nullptr)
    {
        info.clearActiveBufferRegion(); // a pair of rates soxr refused
    }
    else
    {
        if (position != convertedPosition)
            restartAt (position);

        convertAndSpread (info);
    }

    convertedPosition = position + info.numSamples;

    // A seek that arrived meanwhile is kept.
    auto expected = position;
    nextReadPosition.compare_exchange_strong (expected, convertedPosition);
}

void ConvertingAudioSource::foldInto (const juce::AudioSourceChannelInfo& info, juce::int64 position)
{
    // Same rate, more than two channels: the fold-down alone, a block at a time.
    for (int done = 0; done < info.numSamples;)
    {
        const auto count = juce::jmin (inputBlockSize, info.numSamples - done);
        input.setNextReadPosition (position + done);
        input.getNextAudioBlock (juce::AudioSourceChannelInfo (&inputBlock, 0, count));
        foldDown.process (inputBlock, stereoBlock, count);

        for (int channel = 0; channel < info.buffer->getNumChannels(); ++channel)
        {
            if (channel < 2)
                info.buffer->copyFrom (channel, info.startSample + done, stereoBlock, channel, 0, count);
            else
                info.buffer->clear (channel, info.startSample + done, count);
        }

        done += count;
    }
}

void ConvertingAudioSource::convertAndSpread (const juce::AudioSourceChannelInfo& info)
{
    // Only two channels leave the converter; a wider buffer gets silence beyond them, and a
    // mono one takes the left, a block at a time.
    for (int channel = 2; channel < info.buffer->getNumChannels(); ++channel)
        info.buffer->clear (channel, info.startSample, info.numSamples);

    const auto stereo = info.buffer->getNumChannels() > 1;

    for (int done = 0; done < info.numSamples;)
    {
        const auto count = stereo ? info.numSamples - done : juce::jmin (discardBlockSize, info.numSamples - done);
        float* parts[2] = { info.buffer->getWritePointer (0, info.startSample + done),
                            stereo ? info.buffer->getWritePointer (1, info.startSample + done) : discarded.getWritePointer (1) };
        convertInto (parts, count);
        done += count;
    }
}

void ConvertingAudioSource::restartAt (juce::int64 outputPosition)
{
    soxr_clear (resampler.get());

    // Output sample k of a fresh converter is input time k * inputRate / outputRate after its
    // first input sample. Starting the input at a whole number of steps keeps the output on
    // the file's own grid; starting some steps early gives the filter real signal to settle on,
    // and the output before the wanted position is thrown away.
    const auto step = floorDivide (outputPosition, outputStep) - warmUpSteps;
    inputPosition = step * inputStep;
    samplesToDiscard = outputPosition - step * outputStep;
    pendingStart = pendingCount = 0;

    while (samplesToDiscard > 0)
    {
        const auto count = (int) juce::jmin ((juce::int64) discardBlockSize, samplesToDiscard);
        float* parts[2] = { discarded.getWritePointer (0), discarded.getWritePointer (1) };
        convertInto (parts, count);
        samplesToDiscard -= count;
    }

    convertedPosition = outputPosition;
}

void ConvertingAudioSource::convertInto (float* const* destinations, int numSamples)
{
    for (int done = 0; done < numSamples;)
    {
        if (pendingCount == 0)
            readInputBlock();

        const float* sources[2] = { stereoBlock.getReadPointer (0, pendingStart), stereoBlock.getReadPointer (1, pendingStart) };
        float* targets[2] = { destinations[0] + done, destinations[1] + done };
        size_t used = 0, made = 0;

        soxr_process (resampler.get(), sources, (size_t) pendingCount, &used, targets, (size_t) (numSamples - done), &made);

        pendingStart += (int) used;
        pendingCount -= (int) used;
        done += (int) made;
    }
}

void ConvertingAudioSource::readInputBlock()
{
    // Before the file's start is silence; past its end the reader's source gives silence.
    const auto silentFrames = (int) juce::jlimit ((juce::int64) 0, (juce::int64) inputBlockSize, -inputPosition);
    auto& target = numInputChannels > 2 ? inputBlock : stereoBlock;
    target.clear (0, silentFrames);

    if (silentFrames < inputBlockSize)
    {
        input.setNextReadPosition (inputPosition + silentFrames);
        input.getNextAudioBlock (juce::AudioSourceChannelInfo (&target, silentFrames, inputBlockSize - silentFrames));
    }

    if (numInputChannels > 2)
        foldDown.process (inputBlock, stereoBlock, inputBlockSize);

    inputPosition += inputBlockSize;
    pendingStart = 0;
    pendingCount = inputBlockSize;
}
