#include "analysis/LevelMeterComponent.h"
#include "analysis/SmoothedTarget.h"
#include "layout/PanelLayout.h"
#include "timing/OutputClock.h"

#include <cmath>
#include <limits>

LevelMeterComponent::LevelMeterComponent()
    : DisplayTimer (tickInterval)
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
    recheck.start();
    startTimer (DisplayRecheck::intervalMs);
}

void LevelMeterComponent::timerCallback()
{
    applyPendingRampLength();
    const auto took = takeHeardMeasurements();

    if (recheck.isActive() && ! recheck.lookAgain (took && recheck.newBlockHeard()))
        startTimer (tickInterval);

    const auto h = getHeight();
    const auto b = barHeightFor (getLevelDb(), h);

    if (b != shownBar)
    {
        // Only the rows between the two tops change: above both is black, below both is the bar.
        repaint (0, h - juce::jmax (b, shownBar), getWidth(), std::abs (b - shownBar));
        shownBar = b;
    }

    stopWhenSettled (! recheck.isActive() && isSettledAtTheFloor());
}

bool LevelMeterComponent::isSettledAtTheFloor() const noexcept
{
    if (shownBar != 0 || levelSmoother.isSmoothing() || levelSmoother.getCurrentValue() > floorGain
        || pendingRampLength.load (std::memory_order_relaxed) >= 0)
        return false;

    // Blocks still queued (the device makes them ahead of when they are heard) leave the bar
    // empty when each is at the floor; one written over while it was read is older than any left.
    const auto end = queue.endReady();

    for (auto i = queue.firstReady(); i < end; ++i)
        if (queue[i].level.load (std::memory_order_relaxed) > floorGain && queue.wasKept (i))
            return false;

    return true;
}

void LevelMeterComponent::prepare (double sampleRate, float releaseSeconds)
{
    // An unusable rate or release time gives no ramp: falls are then taken at once.
    const auto rampLength = std::floor ((double) releaseSeconds * sampleRate);
    const auto usable = std::isfinite (rampLength) && rampLength > 0.0;
    const auto length = usable ? (int) juce::jmin (rampLength, (double) std::numeric_limits<int>::max()) : 0;

    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        // One waiting from another thread is older than this.
        pendingRampLength.store (-1, std::memory_order_relaxed);
        applyRampLength (length);
        return;
    }

    pendingRampLength.store (length, std::memory_order_release);
}

void LevelMeterComponent::applyPendingRampLength()
{
    const auto length = pendingRampLength.exchange (-1, std::memory_order_acq_rel);

    if (length >= 0)
        applyRampLength (length);
}

void LevelMeterComponent::applyRampLength (int rampLength)
{
    levelSmoother.reset (rampLength);
    levelSmoother.setCurrentAndTargetValue (-100.0f);
}

void LevelMeterComponent::measureBlock (const juce::AudioSourceChannelInfo& info, int kind, int channel)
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

    if (measurable && kind == peakKind)
        x = buffer.getMagnitude (channel, info.startSample, available);
    else if (measurable && kind == rmsKind)
        x = buffer.getRMSLevel (channel, info.startSample, available);

    const auto block = OutputClock::currentBlock();

    if (block == OutputClock::noBlock)
    {
        applyMeasurement (x, numSamples);
        return;
    }

    // Once the queue is full (the message thread has not ticked for longer than it lasts), this
    // takes the oldest measurement's place.
    queue.write ([&] (Measurement& m) {
        m.block.store (block, std::memory_order_relaxed);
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
    if (queue.getNumReady() == 0)
        return false;

    const auto& clock = OutputClock::instance();
    const auto heard = clock.heardBlock (OutputClock::now() + OutputClock::displayLead);
    auto took = false;

    for (auto i = queue.firstReady(); i < queue.endReady(); i = queue.firstReady())
    {
        const auto& entry = queue[i];
        const auto block = entry.block.load (std::memory_order_relaxed);
        const auto level = entry.level.load (std::memory_order_relaxed);
        const auto numSamples = entry.numSamples.load (std::memory_order_relaxed);

        // Written over while it was read: the oldest left comes next.
        if (! queue.wasKept (i))
            continue;

        const auto dropped = clock.isDropped (block);

        // Blocks the output dropped were never heard: they are passed over, not shown.
        if (block > heard && ! dropped)
            break;

        if (! dropped)
        {
            applyMeasurement (level, numSamples);
            took = true;
        }

        queue.finishedReadBefore (i + 1);
    }

    return took;
}
