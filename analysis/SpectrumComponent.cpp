#include "analysis/SpectrumComponent.h"
#include "analysis/SmoothedTarget.h"
#include "timing/OutputClock.h"

#include <algorithm>
#include <cmath>

SpectrumComponent::SpectrumComponent (const OutputClock& clock)
    : DisplayTimer (tickInterval),
      gathered (std::make_unique<GatheredQueue> (clock))
{
    // The bar colouring depends only on the field, so it is built once: green at the
    // bottom edge, red at the top, yellow at 60 % of the height.
    barGradient = juce::ColourGradient (juce::Colour (PanelLayout::levelLow), spectrumArea.getX(), spectrumArea.getBottom(),
                                        juce::Colour (PanelLayout::levelHigh), spectrumArea.getX(), spectrumArea.getY(), false);
    barGradient.addColour (PanelLayout::spectrumMiddleAt, juce::Colour (PanelLayout::levelMiddle));
    std::fill (std::begin (frameLevels), std::end (frameLevels), -100);

    startTimer (tickInterval);
}

SpectrumComponent::~SpectrumComponent()
{
    shutdownAudio();
}

void SpectrumComponent::paint (juce::Graphics&)
{
    // Drawn by the parent through drawSpectrum(), in the parent's coordinates.
}

void SpectrumComponent::prepareToPlay (int, double) {}

void SpectrumComponent::releaseResources() {}

void SpectrumComponent::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    if (info.buffer == nullptr || info.buffer->getNumChannels() == 0)
        return;

    // Never read past the buffer, whatever range the caller names.
    const auto numSamples = juce::jmin (info.numSamples, info.buffer->getNumSamples() - info.startSample);

    if (info.startSample < 0 || numSamples <= 0)
        return;

    const auto* samples = info.buffer->getReadPointer (0, info.startSample);
    const auto block = OutputClock::currentBlock();
    const auto firstFrame = OutputClock::currentFirstFrame() + info.startSample;

    // After a cut in the output (Play, Stop, a seek), a window begins afresh: one that straddled
    // the cut would hold samples never heard, weaken what follows them, and be passed over whole.
    // What was heard before it is silence: the window is taken as full of it, so that the first
    // windows after the cut, each shown from the cut's first frame on, follow a hop apart as ever
    // rather than a whole window later.
    if (block != OutputClock::noBlock && block != lastCutBlock && OutputClock::currentBlockFollowsCut())
    {
        lastCutBlock = block;
        cutFrame = OutputClock::currentFirstFrame();
        std::fill (fifo, fifo + fftSize - windowHop, 0.0f);
        fifoIndex = fftSize - windowHop;
    }

    for (int i = 0; i < numSamples; ++i)
    {
        // The test comes before the store: a full FIFO is handed over when the next
        // sample arrives. While a block waits, the FIFO wraps and the block is kept.
        if (fifoIndex >= fftSize)
        {
            if (block != OutputClock::noBlock)
            {
                // Shown once its middle is heard (the newest sample is the one before this one),
                // as a meter shows a block over the time it plays. Windows overlap but for a hop,
                // so the one shown is never more than a hop from what is heard, however little
                // the output holds: one shown from its first sample had to wait until it was
                // full, a whole window (46 ms) after that sample was made.
                queueFullFifo (std::max (firstFrame + i - 1 - fftSize / 2 + 1, cutFrame));
                std::memmove (fifo, fifo + windowHop, sizeof (float) * (size_t) (fftSize - windowHop));
                fifoIndex = fftSize - windowHop;
            }
            else
            {
                if (! blockReady.load (std::memory_order_acquire))
                {
                    std::fill (std::begin (fftData), std::end (fftData), 0.0f);
                    std::copy (std::begin (fifo), std::end (fifo), std::begin (fftData));
                    blockReady.store (true, std::memory_order_release);
                }

                fifoIndex = 0;
            }
        }

        fifo[fifoIndex++] = samples[i];
    }
}

void SpectrumComponent::queueFullFifo (std::int64_t middleFrame) noexcept
{
    auto peak = 0.0f;

    for (const auto sample : fifo)
        peak = juce::jmax (peak, std::abs (sample));

    lastWindowSilent.store (peak <= 1.0e-5f, std::memory_order_release);

    gathered->push (middleFrame, [&] (GatheredWindow& slot) {
        for (int i = 0; i < fftSize; ++i)
            slot.samples[i].store (fifo[i], std::memory_order_relaxed);
    });
}

bool SpectrumComponent::takeHeardBlock()
{
    // Every heard window replaces the one before: the newest is analysed.
    return gathered->takeNewestHeard ([this] (const GatheredWindow& newest) {
        std::fill (std::begin (fftData), std::end (fftData), 0.0f);

        for (int k = 0; k < fftSize; ++k)
            fftData[k] = newest.samples[k].load (std::memory_order_relaxed);
    });
}

void SpectrumComponent::setSampleRate (double sampleRate)
{
    const auto usable = std::isfinite (sampleRate) && sampleRate > 0.0;
    gathered->handOver (usable ? sampleRate : 0.0, [this] (double rate) { applySampleRate (rate); });
}

void SpectrumComponent::applySampleRate (double sampleRate)
{
    const auto usable = std::isfinite (sampleRate) && sampleRate > 0.0;

    for (int k = 0; k < bandCount; ++k)
    {
        auto& band = bands[k];

        band.binIndex = noBin;

        if (usable)
        {
            const auto bin = (float) (bandFrequencies[k] * fftSize) / (float) sampleRate;

            // At low rates the high bands fall beyond fftData; they show the floor.
            if (bin >= 0.0f && bin < (float) (2 * fftSize))
                band.binIndex = (int) bin;
        }

        if (usable)
            band.smoother.reset (sampleRate, (double) 0.0001f);
        else
            band.smoother.reset (0);

        band.smoother.setCurrentAndTargetValue ((float) band.level);
    }
}

void SpectrumComponent::takeReadyBlock()
{
    analyseBlock();

    for (auto& band : bands)
        setSmoothedTarget (band.smoother, (float) band.level * 1.1f);

    blockReady.store (false, std::memory_order_release);
}

void SpectrumComponent::showHeardSoon()
{
    gathered->startLooks();
    startTimer (DisplayRecheck::intervalMs);
}

void SpectrumComponent::timerCallback()
{
    gathered->applyHandedOver ([this] (double rate) { applySampleRate (rate); });

    const auto took = takeHeardBlock() || blockReady.load (std::memory_order_acquire);

    if (took)
        takeReadyBlock();

    // The quick looks after a drop are not frames: the smoothing keeps its pace.
    if (gathered->isLooking())
    {
        // Something new is a window made since the look began: one left from before a rest
        // (heard by now) would end the looks before the sound the drop let through is shown.
        const auto found = took && gathered->newBlockHeard() && gathered->lastTakenIsNew();

        if (gathered->lookAgain (found))
            return;

        // The first window after a drop is there a hop after what it shows began to be heard,
        // a frame later than a spectrum fed ahead of the sound would have begun its ramp: the
        // frame it shows takes that step too.
        if (found)
            framesMissed = juce::jmax (framesMissed, 1);

        startTimer (tickInterval);
    }

    // Frames run while the spectrum can be seen, whether or not a block came in: a ramp
    // keeps easing between analyses. Whether it can be seen may be a round trip to the X server
    // (where the window keeps no answer, canBeSeen), so it is asked only when the frame
    // would move something; a frame that moves nothing changes nothing, seen or not.
    if (nextFrameMovesABar())
    {
        // While the window is hidden the bars stay where they stand, and the tick stops once
        // nothing waits to be analysed: what decides whether the output may rest is what is still
        // to be heard, not bars nobody sees. Shown again, they move on (windowShown()).
        if (isWindowHidden())
        {
            stopWhenSettled (nothingWaits());
            return;
        }

        if (! canBeSeen (*this))
            return;
    }

    showNextFrame();
    stopWhenSettled (nothingCanMove());
}

void SpectrumComponent::windowShown (int ticksMissed)
{
    // A spectrum at rest with nothing to move missed nothing; one that ticked (or would have),
    // or whose bars were left where they stood, catches up at its next frame.
    if (! isTimerRunning() && ! nextFrameMovesABar())
    {
        framesMissed = 0;
        return;
    }

    framesMissed = ticksMissed;
    wake();
}

bool SpectrumComponent::nothingCanMove() const noexcept
{
    return ! nextFrameMovesABar() && nothingWaits();
}

bool SpectrumComponent::nothingWaits() const noexcept
{
    const auto& queue = *gathered;

    if (queue.isLooking() || blockReady.load (std::memory_order_acquire) || queue.isSettingWaiting())
        return false;

    // The device makes windows ahead of when they are heard. Silence (every sample at or below
    // -100 dB, so every band at the floor) changes no bar already aiming where silence sends it.
    const auto silentTarget = (float) -100 * 1.1f;
    const auto barsAtRest = std::all_of (std::begin (bands), std::end (bands),
                                         [silentTarget] (const Band& band) { return band.smoother.getTargetValue() == silentTarget; });

    if (queue.isEmpty())
    {
        // Bars showing sound, and the device's last window held sound: it is still gathering the
        // next, which may be the silence after a Stop or the end of a file. An output with little
        // ahead (PipeWire's small cycles) takes longer to gather a window than the bars to stand
        // still; settled then, the output would rest and the bars stay lit.
        return barsAtRest || lastWindowSilent.load (std::memory_order_acquire);
    }

    return barsAtRest && queue.allQueuedAre (isSilent);
}

bool SpectrumComponent::isSilent (const GatheredWindow& window) noexcept
{
    auto peak = 0.0f;

    for (const auto& sample : window.samples)
        peak = juce::jmax (peak, std::abs (sample.load (std::memory_order_relaxed)));

    return peak <= 1.0e-5f;
}

bool SpectrumComponent::nextFrameMovesABar() const noexcept
{
    for (int i = 0; i < bandCount; ++i)
        if (bands[i].smoother.isSmoothing() || (int) bands[i].smoother.getTargetValue() != frameLevels[i])
            return true;

    return false;
}

void SpectrumComponent::analyseBlock()
{
    window.multiplyWithWindowingTable (fftData, (size_t) fftSize);
    fft.performFrequencyOnlyForwardTransform (fftData);

    for (auto& band : bands)
    {
        if (! juce::isPositiveAndBelow (band.binIndex, 2 * fftSize))
        {
            band.level = -100;
            continue;
        }

        const auto magnitude = std::max (fftData[band.binIndex], 1e-9f) * (1.0f / (float) fftSize);
        band.level = (int) std::round (juce::Decibels::gainToDecibels (magnitude, -100.0f));
    }
}

void SpectrumComponent::advanceBands()
{
    for (auto& band : bands)
        band.level = (int) band.smoother.getNextValue();
}

void SpectrumComponent::showNextFrame()
{
    // The frames missed while hidden first, up to the end of the ramps, then this frame's own.
    for (; framesMissed > 0 && std::any_of (std::begin (bands), std::end (bands), [] (const Band& b) { return b.smoother.isSmoothing(); }); --framesMissed)
        advanceBands();

    framesMissed = 0;
    advanceBands();

    // Each moved bar needs the rows between its old top and its new one. The window system
    // copies every repainted rectangle to the screen as a request of its own, answered with an
    // event, which costs more than a few extra pixels: so the strips of neighbouring bars are
    // asked for together, one rectangle around the strips of each group of bars.
    juce::Rectangle<int> group;

    for (int i = 0; i < bandCount; ++i)
    {
        if (bands[i].level != frameLevels[i])
        {
            group = group.getUnion (getBarChange (i, frameLevels[i], bands[i].level));
            frameLevels[i] = bands[i].level;
        }

        if (! endsGroup (i))
            continue;

        if (group.isEmpty())
            continue;

        // A bar over full scale reaches above the field into the parent's own area.
        if (auto* parent = getParentComponent())
            parent->repaint (group);
        else
            repaint (group - getPosition());

        group = {};
    }
}

juce::Rectangle<float> SpectrumComponent::getBarBounds (int band, int level) const noexcept
{
    const auto h = juce::jmap ((float) level, -100.0f, 0.0f, 0.0f, spectrumArea.getHeight());

    // A smoothed value under the floor (on its way to -110) has no bar.
    if (h <= 0.0f)
        return {};

    const auto x = spectrumArea.getX() + (float) band * barWidth;
    return { x, spectrumArea.getBottom() - h, barWidth * 0.8f, h };
}

juce::Rectangle<int> SpectrumComponent::getBarChange (int band, int fromLevel, int toLevel) const
{
    // Above both tops the field is black, below both the bar is whole: only the rows between
    // them differ, and the renderer's antialiasing reaches no further than the pixels they touch.
    const auto from = getBarBounds (band, fromLevel);
    const auto to = getBarBounds (band, toLevel);
    const auto bottom = spectrumArea.getBottom();
    const auto fromTop = from.isEmpty() ? bottom : from.getY();
    const auto toTop = to.isEmpty() ? bottom : to.getY();

    if (fromTop == toTop)
        return {};

    const auto left = spectrumArea.getX() + (float) band * barWidth;
    return juce::Rectangle<int>::leftTopRightBottom ((int) std::floor (left),
                                                     (int) std::floor (juce::jmin (fromTop, toTop)),
                                                     (int) std::ceil (left + barWidth * 0.8f),
                                                     (int) std::ceil (juce::jmax (fromTop, toTop)));
}

void SpectrumComponent::drawSpectrum (juce::Graphics& g)
{
    g.setColour (juce::Colour (PanelLayout::displayField));
    g.fillRect (spectrumArea);

    g.setGradientFill (barGradient);

    // A frame repaints a strip of each bar that moved, so the area painted is a list of many small
    // rectangles, one around each group of bars (showNextFrame()). Each group is filled in one
    // call, with the clip first reduced to the group's pixels: a fill is clipped against every
    // rectangle of the area it meets, and a group meets about one. One call per group, not per
    // bar, because every gradient fill builds the gradient's colour table anew.
    // A bar outside the repainted area could not touch a pixel of it (the renderer moves edges by
    // less than a pixel and never across a whole one), so it is left out.
    const auto repainted = g.getClipBounds().toFloat();
    juce::RectangleList<float> group;

    for (int i = 0; i < bandCount; ++i)
    {
        const auto bar = getBarBounds (i, frameLevels[i]);

        if (! bar.isEmpty() && bar.intersects (repainted))
            group.addWithoutMerging (bar);

        if (! endsGroup (i) || group.isEmpty())
            continue;

        const juce::Graphics::ScopedSaveState state (g);

        // The bars are cut to the clip's whole pixels first (which changes no pixel inside
        // it), or the renderer would build and clip their whole height.
        if (g.reduceClipRegion (group.getBounds().getSmallestIntegerContainer()) && group.clipTo (g.getClipBounds().toFloat()))
            g.fillRectList (group);

        group.clear();
    }
}

juce::Rectangle<int> SpectrumComponent::getOpaqueFieldPixels() const noexcept
{
    return juce::Rectangle<int>::leftTopRightBottom ((int) std::ceil (spectrumArea.getX()), (int) std::ceil (spectrumArea.getY()),
                                                     (int) std::floor (spectrumArea.getRight()), (int) std::floor (spectrumArea.getBottom()));
}
