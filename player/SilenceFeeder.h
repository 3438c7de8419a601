#pragma once

#include "dsp/DSPAudioBlocks.h"

#include <functional>

/** Feeds a chain that no device plays any more with silence, a block at a time at the pace the
    device took them, until a second has gone through: its spectrum and meters then fall to the
    floor as they do when what is heard goes quiet, rather than keep their last picture.

    The panel owns it, so no call is left waiting for a panel that has gone. Message thread only. */
class SilenceFeeder : private juce::Timer
{
public:
    SilenceFeeder() = default;
    ~SilenceFeeder() override;

    /** Feeds `chain` a second of silence in blocks of `blockSize` at `sampleRate`, for as long as
        `stillWanted` says so (asked before each feed): it stops at once when the panel shows
        another chain or plays this one again. */
    void start (DSPAudioBlocks& chain, double sampleRate, int blockSize, std::function<bool()> stillWanted);

    void stop();

    /** Called after each feed: the displays fed may move, so their ticks must run. */
    std::function<void()> onFed;

private:
    void timerCallback() override;

    DSPAudioBlocks* chain = nullptr;
    std::function<bool()> stillWanted;
    juce::AudioBuffer<float> block;
    double sampleRate = 0.0, fedUntilMs = 0.0;
    juce::int64 samplesLeft = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SilenceFeeder)
};
