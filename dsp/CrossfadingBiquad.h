#pragma once

#include <juce_dsp/juce_dsp.h>

#include <vector>

/** One second-order IIR filter per channel, run in double precision, that moves to a new
    design by crossfading rather than by changing its coefficients under a running state.

    Rewriting a biquad's coefficients while it runs leaves a state built by the old design
    inside the new one, and with a big jump of the cut-off that rings far above the input.
    Here a new design gets a second filter of its own, started from rest and first run over
    the last samples of the input (kept for that), so it is already settled; the output then
    moves from the running filter to it over fadeSeconds. Both filters are linear and started
    from rest, so every output sample is a convex combination of two outputs each within its
    own design's worst-case gain of the input: no change can send more than the larger of the
    two. A design asked for during a fade waits for that fade to end (only the latest one is
    kept), so a request is fully heard within two fades.

    Double precision keeps every design from 1 Hz up on its exact response: in float the
    poles of a low cut-off round away from where the design puts them.
*/
class CrossfadingBiquad
{
public:
    /** Normalised coefficients: y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2. */
    struct Design
    {
        double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;

        /** From one of juce::dsp::IIR::ArrayCoefficients' six-value designs. */
        static Design fromArray (const std::array<double, 6>& c) noexcept;

        bool operator== (const Design& other) const noexcept;
        bool operator!= (const Design& other) const noexcept { return ! operator== (other); }
    };

    /** How long the output takes to move from one design to the next. */
    static constexpr double fadeSeconds = 0.005;

    /** How much of the input is kept to settle a new design before it is faded in. */
    static constexpr double historySeconds = 0.1;

    CrossfadingBiquad() = default;

    /** Allocates the states and the input history for the channels; the design in force
        becomes the one last asked for, with every state at rest. Not on the audio thread. */
    void prepare (double sampleRate, int numChannels);

    /** Asks for a design. It is heard from the next block on: faded in at once, or when the
        fade in progress ends. */
    void setDesign (const Design& design) noexcept { requested = design; }

    /** The design last asked for. */
    const Design& getRequestedDesign() const noexcept { return requested; }

    /** Filters the first getNumChannels() channels of the block in place; any others are
        left alone. */
    void process (const juce::dsp::AudioBlock<float>& block) noexcept;

    /** Every state and the history back to rest; the design last asked for is in force at
        once, with no fade. */
    void reset() noexcept;

    int getNumChannels() const noexcept { return (int) channels.size(); }
    int getFadeLength() const noexcept { return fadeLength; }

private:
    struct State
    {
        double s1 = 0.0, s2 = 0.0;
    };

    struct Channel
    {
        State running, incoming;
    };

    void startFade() noexcept;
    void remember (size_t channel, const float* samples, int numSamples) noexcept;
    int settleLength (const Design& design) const noexcept;

    static void warm (const Design& design, State& state, const float* samples, int numSamples) noexcept;
    static void runSteady (const Design& design, State& state, float* samples, int numSamples) noexcept;
    void runFade (Channel& channel, float* samples, int numSamples) const noexcept;

    Design running, incoming, requested;
    std::vector<Channel> channels;
    juce::AudioBuffer<float> history; // the last historyLength input samples per channel
    int historyLength = 0, historyWrite = 0;
    int fadeLength = 1, fadePosition = 0;
    bool fading = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CrossfadingBiquad)
};
