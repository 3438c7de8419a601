// The chain driven by random control sequences, as a hurried user would: cut-off jumps
// (typed or dragged fast), type and volume changes, several between two blocks or inside a
// fade, blocks of 1 to 4096 samples, device rates from 44.1 to 192 kHz, over noise, tones,
// square waves, clicks and silence. Every output sample must be finite and within what the
// settings in play can make of the input: the gain times the largest worst-case gain (the
// impulse response's L1 norm) of the settings asked for recently, times the input's peak.
//
// In the suite it runs a fixed set of seeded rounds. ARDAVEL_CONTROL_FUZZ_SECONDS runs
// rounds for that long instead (scripts/fuzz-controls), ARDAVEL_CONTROL_FUZZ_SEED sets the
// first round's seed; a failure names the seed of its round.

#include "dsp/DSPAudioBlocks.h"
#include "ReferenceBiquad.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

namespace
{
    const double fuzzRates[] = { 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 };

    constexpr int maxBlock = 4096;
    constexpr int roundsInSuite = 100;
    constexpr juce::int64 defaultSeed = 22;

    /** A setting may be in play this long after it was asked for. A change is fully heard
        within 10 ms (it waits for at most one 5 ms fade in progress, then fades in over
        5 ms), and the design it fades from was asked for at most one fade before that; the
        rest is margin. */
    constexpr double windowSeconds = 0.020;

    /** Segments of noise, tones, square waves, clicks or silence, each of random length and
        level, chosen separately for the two channels. Keeps a copy of the last block it
        handed out, since the chain filters it in place. */
    struct FuzzSource : public juce::AudioSource
    {
        FuzzSource (juce::int64 seed, double rate) : random (seed), sampleRate (rate) {}

        void prepareToPlay (int, double newRate) override { sampleRate = newRate; }
        void releaseResources() override {}

        void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
        {
            for (int ch = 0; ch < info.buffer->getNumChannels(); ++ch)
            {
                auto& segment = segments[(size_t) juce::jmin (ch, 1)];

                for (int i = 0; i < info.numSamples; ++i)
                {
                    if (segment.remaining-- <= 0)
                        segment = newSegment();

                    const auto value = (float) next (segment);
                    info.buffer->setSample (ch, info.startSample + i, value);
                    input.setSample (ch, i, value);
                }
            }
        }

        struct Segment
        {
            int kind = 0, remaining = 0;
            double level = 0, frequency = 0, phase = 0;
        };

        Segment newSegment()
        {
            Segment s;
            s.kind = random.nextInt (5);
            s.remaining = 1 + random.nextInt ((int) (0.3 * sampleRate));
            s.level = random.nextInt (4) == 0 ? 1.0 : std::pow (10.0, -3.0 * random.nextDouble());
            s.frequency = std::exp (random.nextDouble() * std::log (0.5 * sampleRate));
            return s;
        }

        double next (Segment& s)
        {
            const auto twoPi = juce::MathConstants<double>::twoPi;
            s.phase = std::fmod (s.phase + twoPi * s.frequency / sampleRate, twoPi);

            switch (s.kind)
            {
                case 0: return 0.0;
                case 1: return s.level * (2.0 * random.nextDouble() - 1.0);
                case 2: return s.level * std::sin (s.phase);
                case 3: return s.phase < juce::MathConstants<double>::pi ? s.level : -s.level;
                default: return random.nextInt (200) == 0 ? (random.nextBool() ? s.level : -s.level) : 0.0;
            }
        }

        juce::Random random;
        double sampleRate;
        Segment segments[2];
        juce::AudioBuffer<float> input { 2, maxBlock };
    };

    /** Spreads neighbouring seeds apart (splitmix64): juce::Random's first numbers from
        seeds 22 and 23 are nearly the same. */
    juce::int64 scrambled (juce::int64 seed)
    {
        auto z = (juce::uint64) seed + 0x9e3779b97f4a7c15ull;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return (juce::int64) (z ^ (z >> 31));
    }

    struct Request
    {
        juce::int64 time;
        int type, cutoff;
        double worstCaseGain;
    };

    /** One round: a chain at a random rate, run for a random length under random controls,
        every output sample held against the bound. Returns a description of the first
        sample that broke it, or an empty string. */
    class Round
    {
    public:
        explicit Round (juce::int64 seedToUse) : seed (seedToUse), random (scrambled (seedToUse)) {}

        std::string run()
        {
            rate = fuzzRates[random.nextInt ((int) std::size (fuzzRates))];
            FuzzSource source (scrambled (~seed), rate);
            DSPAudioBlocks chain (&source, OutputClock::instance());

            // Sometimes the controls move before the device starts.
            if (random.nextBool())
                moveControls (chain, 1 + random.nextInt (3));

            chain.prepareToPlay (random.nextInt ({ 1, maxBlock + 1 }), rate);
            restart (chain);

            const auto length = (juce::int64) ((0.3 + 1.2 * random.nextDouble()) * rate);
            juce::AudioBuffer<float> buffer (2, maxBlock);

            while (now < length)
            {
                if (random.nextInt (500) == 0)
                {
                    // The device restarts, perhaps at another rate.
                    rate = fuzzRates[random.nextInt ((int) std::size (fuzzRates))];
                    chain.releaseResources();
                    chain.prepareToPlay (random.nextInt ({ 1, maxBlock + 1 }), rate);
                    restart (chain);
                }

                if (random.nextInt (3) == 0)
                    moveControls (chain, 1 + random.nextInt (4));

                // The chain processes to the end of the buffer, so the buffer is the block.
                const auto numSamples = blockSize();
                buffer.setSize (2, numSamples, false, false, true);
                chain.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, numSamples));

                auto failure = check (source.input, buffer, numSamples);

                if (! failure.empty())
                    return failure;

                now += numSamples;
                ++blocks;
            }

            return {};
        }

        juce::int64 samplesRun() const { return now; }
        int changesMade() const { return changes; }

    private:
        int blockSize()
        {
            switch (random.nextInt (4))
            {
                case 0: return 1 + random.nextInt (64);  // small: changes land inside fades
                case 1: return 1 << random.nextInt (13); // the sizes devices use
                default: return 1 + random.nextInt (maxBlock);
            }
        }

        double cutoffValue()
        {
            static const double landmarks[] = { 0, 0.5, 1, 2, 3, 5, 30, 100, 500, 20000 };

            switch (random.nextInt (5))
            {
                case 0: return landmarks[random.nextInt ((int) std::size (landmarks))];
                case 1: return random.nextInt (20001);
                case 2: return std::exp (random.nextDouble() * std::log (20000.0));
                case 3: return 20000.0 * random.nextDouble();
                default: return random.nextBool() ? 20000.0 : landmarks[1 + random.nextInt (6)]; // the big jumps
            }
        }

        void moveControls (DSPAudioBlocks& chain, int count)
        {
            for (int i = 0; i < count; ++i)
            {
                const auto which = random.nextInt (10);

                if (which < 6)
                    chain.setCutoff (cutoffValue());
                else if (which < 9)
                    chain.setFilterType (random.nextInt (12) == 0 ? random.nextInt ({ -1, 6 }) : 1 + random.nextInt (3));
                else
                {
                    const auto slider = random.nextInt (4) == 0 ? 100.0 * random.nextInt (2) : 100.0 * random.nextDouble();
                    chain.setVolume (slider);
                    pendingGain = juce::jlimit (0.0, 1.0, slider / 100.0);
                }

                requests.push_back (requestFor (chain));
                ++changes;
            }
        }

        /** The chain's stored setting, asked for now, with its worst-case gain from the
            double-precision reference (kept per setting: a low cut-off's is slow to sum). */
        Request requestFor (const DSPAudioBlocks& chain)
        {
            const auto type = chain.processor.filterType, cutoff = chain.processor.cutoffFrequency;
            const auto key = std::make_tuple (rate, type, cutoff);
            auto found = norms.find (key);

            if (found == norms.end())
                found = norms.emplace (key, Biquad::forSetting (type, rate, cutoff).worstCaseGain()).first;

            return { now, type, cutoff, found->second };
        }

        /** A prepared chain runs its stored settings from rest. */
        void restart (const DSPAudioBlocks& chain)
        {
            requests.assign (1, requestFor (chain));
            firstInWindow = 0;
            counted = 0;
        }

        /** The largest worst-case gain of the settings that may be in play at `time`: those
            asked for within the window, and the last one before it. */
        double boundingGain (juce::int64 time)
        {
            const auto windowStart = time - (juce::int64) std::ceil (windowSeconds * rate);
            auto first = firstInWindow;

            while (first + 1 < requests.size() && requests[first + 1].time < windowStart)
                ++first;

            if (first != firstInWindow || counted != requests.size())
            {
                firstInWindow = first;
                counted = requests.size();
                worstInPlay = 0;

                for (auto i = firstInWindow; i < requests.size(); ++i)
                    worstInPlay = std::max (worstInPlay, requests[i].worstCaseGain);
            }

            return worstInPlay;
        }

        std::string check (const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& output, int numSamples)
        {
            // A volume set between blocks holds from the next block's first sample.
            gain = pendingGain;

            for (int i = 0; i < numSamples; ++i)
            {
                const auto filterGain = boundingGain (now + i);

                for (int ch = 0; ch < 2; ++ch)
                {
                    peaks[ch] = std::max (peaks[ch], (double) std::abs (input.getSample (ch, i)));
                    const auto y = output.getSample (ch, i);
                    const auto bound = gain * filterGain * peaks[ch] * (1.0 + 1.0e-6);

                    if (! std::isfinite (y) || std::abs (y) > bound)
                    {
                        std::ostringstream s;
                        s << "seed " << seed << ": at " << rate << " Hz, sample " << now + i << " (block " << blocks
                          << " of " << numSamples << "), channel " << ch << ": " << y << ", bound " << bound
                          << " (gain " << gain << " x worst case " << filterGain << " x input peak " << peaks[ch]
                          << "); settings in play:";

                        for (auto r = firstInWindow; r < requests.size(); ++r)
                            s << " [type " << requests[r].type << ", " << requests[r].cutoff << " Hz at sample " << requests[r].time << "]";

                        return s.str();
                    }
                }
            }

            return {};
        }

        juce::int64 seed;
        juce::Random random;
        double rate = 44100.0;
        juce::int64 now = 0;
        int blocks = 0, changes = 0;
        double gain = 1.0, pendingGain = 1.0;
        double peaks[2] {};
        std::vector<Request> requests;
        size_t firstInWindow = 0, counted = 0;
        double worstInPlay = 0;
        std::map<std::tuple<double, int, int>, double> norms;
    };

    juce::int64 environmentNumber (const char* name, juce::int64 fallback)
    {
        const auto* value = std::getenv (name);
        return value != nullptr && *value != 0 ? juce::String (value).getLargeIntValue() : fallback;
    }
}

TEST (ControlFuzz, EveryOutputSampleStaysWithinTheSettingsInPlay)
{
    const auto firstSeed = environmentNumber ("ARDAVEL_CONTROL_FUZZ_SEED", defaultSeed);
    const auto seconds = environmentNumber ("ARDAVEL_CONTROL_FUZZ_SECONDS", 0);
    const auto start = std::chrono::steady_clock::now();

    juce::int64 samples = 0;
    int changes = 0, rounds = 0;

    for (auto seed = firstSeed;; ++seed)
    {
        if (seconds > 0 ? std::chrono::steady_clock::now() - start >= std::chrono::seconds (seconds)
                        : rounds == roundsInSuite)
            break;

        Round round (seed);
        const auto failure = round.run();
        samples += round.samplesRun();
        changes += round.changesMade();
        ++rounds;

        if (! failure.empty())
        {
            ADD_FAILURE() << failure << "\nrerun this round alone: ARDAVEL_CONTROL_FUZZ_SEED=" << seed;
            break;
        }
    }

    std::cout << "control fuzz: " << rounds << " rounds from seed " << firstSeed << ", " << samples << " samples a channel, "
              << changes << " control changes" << std::endl;
}
