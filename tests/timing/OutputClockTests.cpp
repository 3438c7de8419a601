#include "analysis/LevelMeterComponent.h"
#include "support/SpectrumComponentProbe.h"
#include "timing/OutputClock.h"

#include <gtest/gtest.h>

#include <cmath>

#include <poll.h>

namespace
{
    constexpr double rate = 44100.0;
    constexpr int frames = 2048;
    constexpr OutputClock::Nanos second = 1000000000;

    // How far ahead of its write a block plays, in frames: now, or ten seconds from now.
    constexpr std::int64_t heardNow = frames;
    constexpr std::int64_t heardInTenSeconds = frames + (std::int64_t) (10 * rate);

    /** What the device and its output do for one block: number it, let `make` fill it on this
        thread, then write it (dropping what was held when asked to) with the given delay. */
    template <typename Make>
    std::int64_t deviceBlock (std::int64_t delayFrames, Make&& make)
    {
        auto& clock = OutputClock::instance();
        clock.blockStarted (frames, rate, 0);
        const auto block = OutputClock::currentBlock();
        make();
        clock.blockFinished();

        const auto drop = clock.takeDropRequest();

        if (drop != OutputClock::Drop::none)
            clock.dropped (drop == OutputClock::Drop::thenWrite);

        if (drop != OutputClock::Drop::insteadOfWrite)
            clock.blockWritten (delayFrames);

        return block;
    }

    std::int64_t deviceBlock (std::int64_t delayFrames)
    {
        return deviceBlock (delayFrames, [] {});
    }

    juce::AudioBuffer<float> tone (double frequency, float amplitude)
    {
        juce::AudioBuffer<float> buffer (2, frames);

        for (int i = 0; i < frames; ++i)
            for (int ch = 0; ch < 2; ++ch)
                buffer.setSample (ch, i, amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * frequency * i / rate));

        return buffer;
    }

    void measure (LevelMeterComponent& meter, juce::AudioBuffer<float>& buffer)
    {
        meter.measureBlock (juce::AudioSourceChannelInfo (buffer), LevelMeterComponent::Kind::peak, 0);
    }
}

TEST (OutputClock, ABlockIsHeardWhenTheOutputSaysNotWhenItIsMade)
{
    auto& clock = OutputClock::instance();
    EXPECT_EQ (OutputClock::currentBlock(), OutputClock::noBlock) << "outside a device block, nothing is being made";

    const auto earlier = deviceBlock (heardNow);
    const auto later = deviceBlock (heardInTenSeconds);
    const auto now = OutputClock::now();

    EXPECT_EQ (later, earlier + 1);
    EXPECT_EQ (clock.heardBlock (now), earlier);
    EXPECT_EQ (clock.heardBlock (now + 9 * second), earlier);
    EXPECT_EQ (clock.heardBlock (now + 11 * second), later);
    EXPECT_NEAR (clock.getLatencySeconds(), 10.0, 0.05) << "the latency is what the last write measured";
}

TEST (OutputClock, ADropPassesOverWhatWasNotHeardAndKeepsWhatIsMadeAfterTheRequest)
{
    auto& clock = OutputClock::instance();

    const auto heard = deviceBlock (heardNow);
    const auto unheard = deviceBlock (heardInTenSeconds);

    // Asked for between a block's making and its write: that block is dropped too, unwritten, since
    // it was made before the Stop or the seek it would contradict.
    clock.blockStarted (frames, rate, 0);
    const auto madeBeforeTheRequest = OutputClock::currentBlock();
    clock.blockFinished();
    clock.requestDrop();

    pollfd wake { clock.getWakeDescriptor(), POLLIN, 0 };
    EXPECT_EQ (poll (&wake, 1, 0), 1) << "the output's wait for room wakes at the request";
    clock.clearWake();
    EXPECT_EQ (poll (&wake, 1, 0), 0);

    EXPECT_EQ (clock.takeDropRequest(), OutputClock::Drop::insteadOfWrite);
    clock.dropped (false);
    EXPECT_EQ (clock.takeDropRequest(), OutputClock::Drop::none) << "one request, one drop";

    const auto afterTheDrop = deviceBlock (heardNow);
    const auto now = OutputClock::now();

    EXPECT_FALSE (clock.isDropped (heard));
    EXPECT_TRUE (clock.isDropped (unheard));
    EXPECT_TRUE (clock.isDropped (madeBeforeTheRequest));
    EXPECT_FALSE (clock.isDropped (afterTheDrop));
    EXPECT_EQ (clock.heardBlock (now), afterTheDrop);
    EXPECT_EQ (clock.heardBlock (now + 20 * second), afterTheDrop) << "dropped blocks are never heard";

    // Asked for with no block under way, the next block is written after the drop.
    clock.requestDrop();
    clock.clearWake();
    clock.blockStarted (frames, rate, 0);
    clock.blockFinished();
    EXPECT_EQ (clock.takeDropRequest(), OutputClock::Drop::thenWrite);
}

TEST (OutputClock, TheFilePositionHeardMovesWithinTheHeardBlockAndHoldsAtItsEnd)
{
    auto& clock = OutputClock::instance();
    const auto length = frames / rate;
    const auto before = OutputClock::now();
    const int transport = 0, another = 0;
    deviceBlock (heardNow, [&] { clock.notePlayPosition (&transport, 10.0, 10.0 + length); });
    const auto after = OutputClock::now();

    double position = -1.0;
    ASSERT_TRUE (clock.heardPlayPosition (&transport, after + (OutputClock::Nanos) (length * 0.5e9), position));
    EXPECT_NEAR (position, 10.0 + 0.5 * length, (double) (after - before) * 1e-9 + 1e-6);

    ASSERT_TRUE (clock.heardPlayPosition (&transport, after + (OutputClock::Nanos) (length * 0.3e9), position));
    EXPECT_LT (position, 10.0 + length);
    ASSERT_TRUE (clock.heardPlayPosition (&transport, after + (OutputClock::Nanos) (length * 1.5e9), position));
    EXPECT_DOUBLE_EQ (position, 10.0 + length) << "after its block, and before the next is heard, the place holds";

    EXPECT_FALSE (clock.heardPlayPosition (&another, after, position)) << "the block was another transport's";
    EXPECT_FALSE (clock.heardPlayPosition (&transport, after + 5 * second, position)) << "a device long silent says nothing";

    deviceBlock (heardNow);
    EXPECT_FALSE (clock.heardPlayPosition (&transport, OutputClock::now(), position)) << "a block that noted no place says nothing";
}

TEST (OutputClock, AStoppedDeviceWillNotPlayWhatItHeld)
{
    auto& clock = OutputClock::instance();
    const auto heard = deviceBlock (heardNow);
    const auto unheard = deviceBlock (heardInTenSeconds);

    clock.deviceStopped();

    EXPECT_FALSE (clock.isDropped (heard));
    EXPECT_TRUE (clock.isDropped (unheard));
    EXPECT_EQ (clock.heardBlock (OutputClock::now() + 20 * second), heard);
}

TEST (OutputClock, AMeterShowsTheHeardBlocksAndFallsFromTheLastHeardAfterADrop)
{
    // The meter on the output's clock, against one fed by hand with only what is heard.
    LevelMeterComponent timed { OutputClock::instance() }, reference { OutputClock::instance() };
    timed.prepare (rate, 0.1f);
    reference.prepare (rate, 0.1f);

    auto quiet = tone (1000.0, 0.25f);
    auto loud = tone (1000.0, 1.0f);
    juce::AudioBuffer<float> silence (2, frames);
    silence.clear();

    deviceBlock (heardNow, [&] { measure (timed, quiet); });
    deviceBlock (heardInTenSeconds, [&] { measure (timed, loud); });
    EXPECT_FLOAT_EQ (timed.getLevelDb(), -100.0f) << "nothing is shown before its block is heard";

    timed.timerCallback();
    measure (reference, quiet);
    EXPECT_FLOAT_EQ (timed.getLevelDb(), reference.getLevelDb()) << "the heard block is shown, the unheard one not yet";

    // Stop: the loud block is dropped unheard; the silence after it falls from the quiet one.
    OutputClock::instance().requestDrop();
    deviceBlock (heardNow, [&] { measure (timed, silence); });
    timed.timerCallback();
    measure (reference, silence);
    EXPECT_FLOAT_EQ (timed.getLevelDb(), reference.getLevelDb());
    EXPECT_LT (timed.getLevelDb(), juce::Decibels::gainToDecibels (0.25f)) << "falling, from the quiet level";
}

TEST (OutputClock, TheSpectrumAnalysesTheNewestHeardBlockAndNeverADroppedOne)
{
    SpectrumComponent timed { OutputClock::instance() };
    timed.setSampleRate (rate);

    const auto bandOf = [] (int frequency) {
        return (int) (std::find (std::begin (SpectrumComponent::bandFrequencies), std::end (SpectrumComponent::bandFrequencies), frequency)
                      - std::begin (SpectrumComponent::bandFrequencies));
    };

    const auto feed = [&] (juce::AudioBuffer<float>& b) { timed.getNextAudioBlock (juce::AudioSourceChannelInfo (b)); };
    auto low = tone (1000.0, 0.5f);
    auto high = tone (5000.0, 0.5f);

    // Windows overlap, and one is shown once its middle is heard: the half window after the heard
    // block goes on with its tone, so that the windows that can be shown hold it alone.
    for (int i = 0; i < frames / 2; ++i)
        for (int ch = 0; ch < 2; ++ch)
            high.setSample (ch, i, 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * (i + frames) / rate));
    juce::AudioBuffer<float> silence (2, frames);
    silence.clear();

    // A FIFO is handed over when the sample after it arrives, stamped with its middle frame: the
    // 1 kHz block goes with the start of the 5 kHz one.
    deviceBlock (heardNow, [&] { feed (low); });
    deviceBlock (heardInTenSeconds, [&] { feed (high); });

    SpectrumComponentProbe::tick (timed);
    EXPECT_GT (SpectrumComponentProbe::band (timed, bandOf (1000)).level, -20) << "the heard 1 kHz block is analysed";
    EXPECT_EQ (SpectrumComponentProbe::band (timed, bandOf (5000)).level, -100);

    // Stop: the 5 kHz block and the silence after it are dropped unheard and never analysed.
    deviceBlock (heardInTenSeconds, [&] { feed (silence); });
    OutputClock::instance().requestDrop();
    deviceBlock (heardNow, [&] { feed (silence); });

    // What is heard from the cut on follows the silence heard before it: the first windows are
    // shown a hop into the first block heard, not a whole window later.
    SpectrumComponentProbe::tick (timed);
    EXPECT_EQ (SpectrumComponentProbe::band (timed, bandOf (1000)).level, -100) << "the silence heard after the drop is analysed";
    EXPECT_EQ (SpectrumComponentProbe::band (timed, bandOf (5000)).level, -100) << "the dropped 5 kHz block is passed over";

    deviceBlock (heardNow, [&] { feed (silence); });
    SpectrumComponentProbe::tick (timed);
    EXPECT_EQ (SpectrumComponentProbe::band (timed, bandOf (1000)).level, -100) << "silence goes on";
}

TEST (OutputClock, AfterACutTheSpectrumsFirstWindowIsWhatIsHeardFromTheCutOn)
{
    // Play pressed while half a window of silence waits in the FIFO: the first window after it
    // is the played sound alone, shown as one fed only that sound shows it. The request may come
    // between two blocks or while one is being made (that one is then dropped unwritten).
    for (const auto requestWhileMaking : { false, true })
    {
        SCOPED_TRACE (requestWhileMaking ? "asked for while a block is made" : "asked for between blocks");

        SpectrumComponent timed { OutputClock::instance() }, reference { OutputClock::instance() };
        timed.setSampleRate (rate);
        reference.setSampleRate (rate);

        auto played = tone (1000.0, 0.5f);
        juce::AudioBuffer<float> silence (2, frames);
        silence.clear();
        juce::AudioBuffer<float> halfSilence (2, frames / 2);
        halfSilence.clear();
        juce::AudioBuffer<float> oneSample (2, 1);
        oneSample.clear();

        const auto feed = [] (SpectrumComponent& s, juce::AudioBuffer<float>& b) { s.getNextAudioBlock (juce::AudioSourceChannelInfo (b)); };

        deviceBlock (heardInTenSeconds, [&] { feed (timed, silence); });
        deviceBlock (heardInTenSeconds, [&] {
            feed (timed, halfSilence);

            if (requestWhileMaking)
                OutputClock::instance().requestDrop();
        });

        if (! requestWhileMaking)
            OutputClock::instance().requestDrop();

        deviceBlock (heardNow, [&] { feed (timed, played); });
        deviceBlock (heardInTenSeconds, [&] { feed (timed, oneSample); }); // hands the full FIFO over
        SpectrumComponentProbe::tick (timed);

        feed (reference, played);
        feed (reference, oneSample);
        SpectrumComponentProbe::tick (reference);

        for (int k = 0; k < SpectrumComponent::bandCount; ++k)
            ASSERT_EQ (SpectrumComponentProbe::band (timed, k).level, SpectrumComponentProbe::band (reference, k).level) << "band " << k;

        OutputClock::instance().clearWake();
    }
}
