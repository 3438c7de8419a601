/*
 * Each timer tick works out from the clock how many silent samples are owed and pulls them through
 * the chain, so a late tick catches up.
 */
#include "player/SilenceFeeder.h"

SilenceFeeder::~SilenceFeeder()
{
    stopTimer();
}

void SilenceFeeder::start (DSPAudioBlocks& chainToFeed, double rate, int blockSize, std::function<bool()> wanted)
{
    // Written negated so a NaN rate is refused too; a refused call leaves an earlier run going.
    if (! (rate > 0.0) || blockSize <= 0)
        return;

    chain = &chainToFeed;
    stillWanted = std::move (wanted);
    sampleRate = rate;
    block.setSize (2, blockSize);
    fedUntilMs = juce::Time::getMillisecondCounterHiRes();
    samplesLeft = (juce::int64) rate;
    startTimer (40);
}

void SilenceFeeder::stop()
{
    stopTimer();
    chain = nullptr;
    stillWanted = nullptr;
}

void SilenceFeeder::timerCallback()
{
    if (chain == nullptr || stillWanted == nullptr || ! stillWanted())
    {
        stop();
        return;
    }

    const auto now = juce::Time::getMillisecondCounterHiRes();
    const auto due = juce::jmin (samplesLeft, (juce::int64) ((now - fedUntilMs) * sampleRate / 1000.0));

    // At 48000 Hz, 40 ms owes 1920 samples: with 512-sample blocks, three full ones and 384.
    for (juce::int64 done = 0; done < due;)
    {
        const auto count = (int) juce::jmin ((juce::int64) block.getNumSamples(), due - done);
        block.clear();
        chain->getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, count));
        done += count;
    }

    // Advances by what was fed, not to now, so the fraction of a sample cut off above carries
    // over.
    fedUntilMs += (double) due * 1000.0 / sampleRate;
    samplesLeft -= due;

    if (due > 0 && onFed != nullptr)
        onFed();

    if (samplesLeft <= 0)
        stop();
}
