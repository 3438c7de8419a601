#include "analysis/LevelMeterComponent.h"
#include "analysis/SmoothedTarget.h"
#include "layout/PanelLayout.h"
#include "timing/OutputClock.h"

#include <cmath>
#include <limits>

LevelMeterComponent::LevelMeterComponent (const OutputClock& clock)
    : DisplayTimer (tickInterval),
      queue (clock)
{
    startTimer (tickInterval);
}

LevelMeterComponent::~LevelMeterComponent() = default;

int LevelMeterComponent::barHeightFor (float levelDb, int height) noexcept
{
    // Above +3 dB the bar stays at full height; a level that is not a number shows none.
    if (! (levelDb > -100.0f))
        return 0;

    return juce::jmin ((int) juce::jmap (levelDb, -100.0f, 3.0f, 0.0f, (float) height), height);
}

void LevelMeterComponent::paint (juce::Graphics& g)
{
    const auto w = getWidth();
    const auto h = getHeight();
    const auto b = juce::jmin (shownBar, h);

    // The bar's opaque gradient covers its whole rows: the black field is needed only above it.
    g.setColour (juce::Colour (PanelLayout::displayField));
    g.fillRect (0, 0, w, h - b);

    g.setGradientFill (gradient);
    g.fillRect (0, h - b, w, b);
}

void LevelMeterComponent::resized()
{
    shownBar = barHeightFor (getLevelDb(), getHeight());

    gradient = juce::ColourGradient (juce::Colour (PanelLayout::levelLow), 0.0f, (float) getHeight(),
                                     juce::Colour (PanelLayout::levelHigh), 0.0f, 0.0f, false);
    gradient.addColour (PanelLayout::meterMiddleAt, juce::Colour (PanelLayout::levelMiddle));
}

void LevelMeterComponent::showHeardSoon()
{
    queue.startLooks();
    startTimer (DisplayRecheck::intervalMs);
}

void LevelMeterComponent::timerCallback()
{
    queue.applyHandedOver ([this] (int length) { applyRampLength (length); });
    const auto took = takeHeardMeasurements();

    if (queue.isLooking() && ! queue.lookAgain (took && queue.newBlockHeard()))
        startTimer (tickInterval);

    const auto h = getHeight();
    const auto b = barHeightFor (getLevelDb(), h);

    if (b != shownBar)
    {
        // Only the rows between the two tops change: above both is black, below both is the bar.
        repaint (0, h - juce::jmax (b, shownBar), getWidth(), std::abs (b - shownBar));
        shownBar = b;
    }

    stopWhenSettled (! queue.isLooking() && isSettledAtTheFloor());
}

bool LevelMeterComponent::isSettledAtTheFloor() const noexcept
{
    if (shownBar != 0 || levelSmoother.isSmoothing() || levelSmoother.getCurrentValue() > floorGain
        || queue.isSettingWaiting())
        return false;

    // Blocks still queued (the device makes them ahead of when they are heard) leave the bar
    // empty when each is at the floor.
    return queue.allQueuedAre ([] (const Measurement& m) { return ! (m.level.load (std::memory_order_relaxed) > floorGain); });
}

void LevelMeterComponent::prepare (double sampleRate, float releaseSeconds)
{
    // An unusable rate or release time gives no ramp: falls are then taken at once.
    const auto rampLength = std::floor ((double) releaseSeconds * sampleRate);
    const auto usable = std::isfinite (rampLength) && rampLength > 0.0;
    const auto length = usable ? (int) juce::jmin (rampLength, (double) std::numeric_limits<int>::max()) : 0;

    queue.handOver (length, [this] (int handedOver) { applyRampLength (handedOver); });
}

void LevelMeterComponent::applyRampLength (int rampLength)
{
    levelSmoother.reset (rampLength);
    levelSmoother.setCurrentAndTargetValue (-100.0f);
}

void LevelMeterComponent::measureBlock (const juce::AudioSourceChannelInfo& info, Kind kind, int channel)
{
    if (info.buffer == nullptr)
        return;

    const auto& buffer = *info.buffer;
    const auto numSamples = buffer.getNumSamples();

    // The block normally starts at sample 0 and fills the buffer; a range reaching
    // past the buffer's end is measured only up to it.
    const auto available = numSamples - info.startSample;
    const auto measurable = numSamples > 0
                            && available > 0
                            && info.startSample >= 0
                            && juce::isPositiveAndBelow (channel, buffer.getNumChannels())
                            && ! buffer.hasBeenCleared();

    auto x = 0.0f;

    if (measurable && kind == Kind::peak)
        x = buffer.getMagnitude (channel, info.startSample, available);
    else if (measurable && kind == Kind::rms)
        x = buffer.getRMSLevel (channel, info.startSample, available);

    if (OutputClock::currentBlock() == OutputClock::noBlock)
    {
        applyMeasurement (x, numSamples);
        return;
    }

    // Shown once its block starts to be heard. Once the queue is full (the message thread has not
    // ticked for longer than it lasts), this takes the oldest measurement's place.
    queue.push (OutputClock::currentFirstFrame(), [&] (Measurement& m) {
        m.level.store (x, std::memory_order_relaxed);
        m.numSamples.store (numSamples, std::memory_order_relaxed);
    });
}

void LevelMeterComponent::applyMeasurement (float x, int numSamples) noexcept
{
    levelSmoother.skip (numSamples);

    // A rise is shown at once and ends any ramp; a fall follows the release ramp.
    if (x < levelSmoother.getCurrentValue())
        setSmoothedTarget (levelSmoother, x);
    else
        levelSmoother.setCurrentAndTargetValue (x);

    levelDb.store (juce::Decibels::gainToDecibels (levelSmoother.getCurrentValue(), -100.0f), std::memory_order_relaxed);
}

bool LevelMeterComponent::takeHeardMeasurements()
{
    struct Taken
    {
        float level;
        int numSamples;
    };

    return queue.takeEachHeard ([] (const Measurement& m) { return Taken { m.level.load (std::memory_order_relaxed), m.numSamples.load (std::memory_order_relaxed) }; },
                                [this] (const Taken& taken) { applyMeasurement (taken.level, taken.numSamples); });
}
