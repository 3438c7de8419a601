/*
 * Finds the lowest and highest sample per channel in consecutive groups of frames, from
 * interleaved PCM bytes or from separate channel arrays. fromPcm sends the sample types SSE2
 * handles well to the vector loops and the rest to plainPcm, and both ways write levels in the
 * same order. The vector loops keep running extremes per lane and sort them into channels at the
 * end of a group. Float paths also count the samples that are not sound, over all channels of a
 * group together, because that count decides whether the whole group becomes silence.
 */
#include "formats/SampleLevels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace
{
    // Sizes the per-channel arrays on the stack below, so a larger channel count would write past
    // them.
    constexpr int maxChannels = CheckedAudioFormat::maxChannels;

    // As the framework's readMaxLevels turns a range of 32-bit integer samples into floats.
    juce::Range<float> scaled (int low, int high)
    {
        // INT_MAX has no exact float and rounds to 2^31, so the lowest int gives exactly -1, and a
        // 16-bit 32767, held as 32767 * 65536, gives about 0.99997.
        constexpr auto fullScale = (float) std::numeric_limits<int>::max();
        return { (float) low / fullScale, (float) high / fullScale };
    }

    // One sample, decoded to what the framework's reader gives: an int scaled to 32 bits, or a float.
    template <typename Value, typename Decode>
    int plainGroups (const juce::uint8* bytes, int bytesPerSample, int numChannels, int numGroups, int groupFrames,
                     float limit, juce::Range<float>* levels, Decode decode)
    {
        auto groupsSilenced = 0;

        for (int g = 0; g < numGroups; ++g)
        {
            Value low[maxChannels], high[maxChannels];
            // Starting from the opposite extremes lets the first sample replace both.
            std::fill (low, low + numChannels, std::numeric_limits<Value>::max());
            std::fill (high, high + numChannels, std::numeric_limits<Value>::lowest());
            int notSound = 0;

            for (int f = 0; f < groupFrames; ++f)
            {
                // bytes runs on through frames and groups without being reset, so the groups must
                // lie back to back.
                for (int ch = 0; ch < numChannels; ++ch, bytes += bytesPerSample)
                {
                    Value v = decode (bytes);

                    if constexpr (std::is_floating_point_v<Value>)
                    {
                        if (! SampleLevels::isSound (v, limit))
                        {
                            // The zero still takes part in the extremes: 0.5, NaN, 0.7 give a
                            // range of 0 to 0.7, as playback would.
                            v = 0;
                            ++notSound;
                        }
                    }

                    low[ch] = std::min (low[ch], v);
                    high[ch] = std::max (high[ch], v);
                }
            }

            // The count covers all channels: of 32 samples (16 stereo frames), 4 bad ones leave
            // the group as it is and 5 silence it. Integer samples leave the count at 0.
            const auto silencedWhole = SampleLevels::isMostlyNotSound (notSound, groupFrames * numChannels);
            groupsSilenced += notSound > 0 ? 1 : 0;

            for (int ch = 0; ch < numChannels; ++ch)
            {
                if constexpr (std::is_floating_point_v<Value>)
                    levels[g * numChannels + ch] = silencedWhole ? juce::Range<float>() : juce::Range<float> (low[ch], high[ch]);
                else
                    levels[g * numChannels + ch] = scaled (low[ch], high[ch]);
            }
        }

        return groupsSilenced;
    }

    float floatFromBits (juce::uint32 bits)
    {
        float f;
        // Copying the bits is the defined way to view an integer as a float; a pointer cast would
        // break the aliasing rules.
        std::memcpy (&f, &bits, sizeof (f));
        return f;
    }

    int plainPcm (const juce::uint8* bytes, const CheckedAudioFormat::PcmLayout& layout, int numGroups, int groupFrames,
                  float limit, juce::Range<float>* levels)
    {
        using juce::ByteOrder;
        const auto channels = layout.numChannels;
        const auto big = layout.bigEndian;
        // The decoder's return type picks the arithmetic: an int result skips the sound test in
        // plainGroups, a float result gets it.
        const auto plain = [&] (int bytesPerSample, auto decode) {
            using Value = decltype (decode (bytes));
            return plainGroups<Value> (bytes, bytesPerSample, channels, numGroups, groupFrames, limit, levels, decode);
        };

        switch (layout.bitsPerSample)
        {
            case 8:
                // Byte 128 is silence: 0 becomes -128 * 2^24, the lowest int, and 255 becomes 127
                // * 2^24. Multiplying avoids a left shift of a negative number, which older C++
                // leaves undefined.
                if (layout.unsignedBytes)
                    return plain (1, [] (const juce::uint8* b) { return ((int) b[0] - 128) * (1 << 24); });

                return plain (1, [] (const juce::uint8* b) { return (int) (juce::int8) b[0] * (1 << 24); });

            case 16:
                // The cast to int16 restores the sign before widening: 0x8000 becomes -32768, then
                // the lowest int.
                return plain (2, [big] (const juce::uint8* b) { return (int) (juce::int16) (big ? ByteOrder::bigEndianShort (b) : ByteOrder::littleEndianShort (b)) * (1 << 16); });

            case 24:
                return plain (3, [big] (const juce::uint8* b) { return (big ? ByteOrder::bigEndian24Bit (b) : ByteOrder::littleEndian24Bit (b)) * (1 << 8); });

            // Taken as 32 bits, four bytes a sample, so other depths must be refused before they
            // get here.
            default:
                if (layout.isFloat)
                    return plain (4, [big] (const juce::uint8* b) { return floatFromBits (big ? ByteOrder::bigEndianInt (b) : ByteOrder::littleEndianInt (b)); });

                return plain (4, [big] (const juce::uint8* b) { return (int) (big ? ByteOrder::bigEndianInt (b) : ByteOrder::littleEndianInt (b)); });
        }
    }

#if defined(__SSE2__)
    // Lane j of the k-th vector of a group holds channel (lanes * k + j) % numChannels, so vectors
    // k, k + phases, k + 2 * phases ... hold the same channels in the same lanes: each phase keeps
    // its own running lowest and highest, sorted into channels once per group. Mono, stereo, four
    // and eight channels have one phase, which the compiler keeps in registers.
    int phasesFor (int numChannels, int lanes)
    {
        // Three channels in 8 lanes need 3 phases, six also need 3, and two need 1. The result
        // never exceeds numChannels, so maxChannels slots are enough.
        return numChannels / std::gcd (numChannels, lanes);
    }

    // Each phase's lanes (Lane-sized integers or floats), into the lowest and highest of each channel.
    template <typename Lane, typename Value, typename Vector>
    void sortLanes (const Vector* low, const Vector* high, int phases, int numChannels, Value* lowest, Value* highest)
    {
        constexpr auto lanes = sizeof (Vector) / sizeof (Lane);
        std::fill (lowest, lowest + numChannels, std::numeric_limits<Value>::max());
        std::fill (highest, highest + numChannels, std::numeric_limits<Value>::lowest());

        for (int p = 0; p < phases; ++p)
        {
            Lane lowLanes[lanes], highLanes[lanes];
            std::memcpy (lowLanes, low + p, sizeof (Vector));
            std::memcpy (highLanes, high + p, sizeof (Vector));

            for (int j = 0; j < (int) lanes; ++j)
            {
                // With 3 channels and 8 lanes, phase 1 starts at sample 8, which is channel 2. The
                // phase alone is enough to tell, because a full round of phases covers a whole
                // number of frames. With one phase, several lanes fold into the same channel.
                const auto ch = ((int) lanes * p + j) % numChannels;
                lowest[ch] = std::min (lowest[ch], (Value) lowLanes[j]);
                highest[ch] = std::max (highest[ch], (Value) highLanes[j]);
            }
        }
    }

    template <int fixedPhases, bool swapBytes>
    void int16Groups (const juce::uint8* bytes, int numChannels, int numGroups, int groupFrames, juce::Range<float>* levels)
    {
        // fixedPhases of 0 means the number is known only at run time, so the arrays take the
        // largest size; 1 lets the loops over p shrink to a single step.
        constexpr auto slots = (size_t) (fixedPhases > 0 ? fixedPhases : maxChannels);
        const auto phases = fixedPhases > 0 ? fixedPhases : phasesFor (numChannels, 8);
        // With groupFrames a multiple of 16 this divides exactly and is a multiple of numChannels,
        // hence of phases. The loop over k therefore ends on a full round and never reads into the
        // next group.
        const auto vectorsPerGroup = groupFrames * numChannels / 8;
        const auto* v = reinterpret_cast<const __m128i*> (bytes);

        for (int g = 0; g < numGroups; ++g, v += vectorsPerGroup)
        {
            __m128i low[slots], high[slots];

            for (int p = 0; p < phases; ++p)
            {
                low[p] = _mm_set1_epi16 (std::numeric_limits<juce::int16>::max());
                high[p] = _mm_set1_epi16 (std::numeric_limits<juce::int16>::min());
            }

            for (int k = 0; k < vectorsPerGroup; k += phases)
            {
                for (int p = 0; p < phases; ++p)
                {
                    // An unaligned load, since the samples may start at any byte address.
                    auto x = _mm_loadu_si128 (v + k + p);

                    // SSE2 has no byte shuffle, so two shifts swap the halves of each lane: 0x1234
                    // gives 0x3400 and 0x0012, together 0x3412.
                    if constexpr (swapBytes)
                        x = _mm_or_si128 (_mm_slli_epi16 (x, 8), _mm_srli_epi16 (x, 8));

                    low[p] = _mm_min_epi16 (low[p], x);
                    high[p] = _mm_max_epi16 (high[p], x);
                }
            }

            int lowest[maxChannels], highest[maxChannels];
            sortLanes<juce::int16> (low, high, phases, numChannels, lowest, highest);

            // Widening to 32 bits can wait until here because it keeps the order of the samples;
            // only two values per channel need it.
            for (int ch = 0; ch < numChannels; ++ch)
                levels[g * numChannels + ch] = scaled (lowest[ch] * (1 << 16), highest[ch] * (1 << 16));
        }
    }

    // 8-bit samples compared as unsigned bytes: signed ones (AIFF) with their top bit flipped,
    // which keeps their order; both are then centred on 128.
    template <int fixedPhases>
    void int8Groups (const juce::uint8* bytes, int numChannels, int numGroups, int groupFrames, bool isUnsigned, juce::Range<float>* levels)
    {
        constexpr auto slots = (size_t) (fixedPhases > 0 ? fixedPhases : maxChannels);
        const auto phases = fixedPhases > 0 ? fixedPhases : phasesFor (numChannels, 16);
        // Sixteen lanes to a vector: this division is the one that needs groupFrames to be a
        // multiple of 16, where the wider types could do with less.
        const auto vectorsPerGroup = groupFrames * numChannels / 16;
        // SSE2 compares bytes for lowest and highest only as unsigned. The flip maps signed -128,
        // 0 and 127 to 0, 128 and 255; for samples already unsigned it is zero and changes
        // nothing.
        const auto flip = _mm_set1_epi8 (isUnsigned ? 0 : (char) 0x80);
        const auto* v = reinterpret_cast<const __m128i*> (bytes);

        for (int g = 0; g < numGroups; ++g, v += vectorsPerGroup)
        {
            __m128i low[slots], high[slots];

            for (int p = 0; p < phases; ++p)
            {
                // The extremes of unsigned bytes: 255 for the lowest, 0 for the highest.
                low[p] = _mm_set1_epi8 ((char) 0xff);
                high[p] = _mm_setzero_si128();
            }

            for (int k = 0; k < vectorsPerGroup; k += phases)
            {
                for (int p = 0; p < phases; ++p)
                {
                    const auto x = _mm_xor_si128 (_mm_loadu_si128 (v + k + p), flip);
                    low[p] = _mm_min_epu8 (low[p], x);
                    high[p] = _mm_max_epu8 (high[p], x);
                }
            }

            int lowest[maxChannels], highest[maxChannels];
            sortLanes<juce::uint8> (low, high, phases, numChannels, lowest, highest);

            // Taking 128 away undoes the offset for both kinds, giving the same integers as
            // plainPcm.
            for (int ch = 0; ch < numChannels; ++ch)
                levels[g * numChannels + ch] = scaled ((lowest[ch] - 128) * (1 << 24), (highest[ch] - 128) * (1 << 24));
        }
    }

    // Running extremes of four lanes at once, with a count of the samples replaced by silence.
    // Lanes stay apart until the caller combines them, so they may belong to different channels.
    struct FloatRun
    {
        __m128 low, high;
        __m128i notSound; // per lane

        static FloatRun start()
        {
            return { _mm_set1_ps (std::numeric_limits<float>::max()), _mm_set1_ps (std::numeric_limits<float>::lowest()), _mm_setzero_si128() };
        }

        void add (__m128 x, __m128 limit)
        {
            // Not (|x| <= limit): beyond it, or NaN. Such a lane is taken as silence and counted.
            const auto bad = _mm_cmpnle_ps (_mm_andnot_ps (_mm_set1_ps (-0.0f), x), limit);
            // Bad lanes become zero before the comparisons: the result of a vector minimum or
            // maximum with NaN depends on the order of its operands, so a NaN must not reach them.
            x = _mm_andnot_ps (bad, x);
            low = _mm_min_ps (low, x);
            high = _mm_max_ps (high, x);
            // A bad lane's mask has all bits set, which is -1 as an integer, so subtracting it
            // adds one.
            notSound = _mm_sub_epi32 (notSound, _mm_castps_si128 (bad));
        }

        // Valid only when the same lane of both runs belongs to the same channel, as in
        // fromChannels.
        void merge (const FloatRun& other)
        {
            low = _mm_min_ps (low, other.low);
            high = _mm_max_ps (high, other.high);
            notSound = _mm_add_epi32 (notSound, other.notSound);
        }

        int countNotSound() const
        {
            int lanes[4];
            std::memcpy (lanes, &notSound, sizeof (lanes));
            return lanes[0] + lanes[1] + lanes[2] + lanes[3];
        }
    };

    template <int fixedPhases>
    int floatGroups (const juce::uint8* bytes, int numChannels, int numGroups, int groupFrames, float limit, juce::Range<float>* levels)
    {
        constexpr auto slots = (size_t) (fixedPhases > 0 ? fixedPhases : maxChannels);
        const auto phases = fixedPhases > 0 ? fixedPhases : phasesFor (numChannels, 4);
        const auto vectorsPerGroup = groupFrames * numChannels / 4;
        const auto limits = _mm_set1_ps (limit);
        // A float pointer here, not a vector one, so vector indices are multiplied by 4 wherever
        // it moves.
        const auto* v = reinterpret_cast<const float*> (bytes);
        auto groupsSilenced = 0;

        for (int g = 0; g < numGroups; ++g, v += 4 * vectorsPerGroup)
        {
            FloatRun runs[slots];

            for (int p = 0; p < phases; ++p)
                runs[p] = FloatRun::start();

            for (int k = 0; k < vectorsPerGroup; k += phases)
                for (int p = 0; p < phases; ++p)
                    runs[p].add (_mm_loadu_ps (v + 4 * (k + p)), limits);

            auto notSound = 0;

            for (int p = 0; p < phases; ++p)
                notSound += runs[p].countNotSound();

            // Counted before the test below, so a group silenced whole and one with a single bad
            // sample each add one.
            groupsSilenced += notSound > 0 ? 1 : 0;

            if (SampleLevels::isMostlyNotSound (notSound, groupFrames * numChannels))
            {
                // An empty range is 0 to 0, which stands for silence in every channel, and the
                // extremes found are dropped unsorted.
                std::fill (levels + g * numChannels, levels + (g + 1) * numChannels, juce::Range<float>());
                continue;
            }

            // A run keeps its low and high side by side, while sortLanes wants each as an array of
            // its own.
            __m128 low[slots], high[slots];

            for (int p = 0; p < phases; ++p)
            {
                low[p] = runs[p].low;
                high[p] = runs[p].high;
            }

            float lowest[maxChannels], highest[maxChannels];
            sortLanes<float> (low, high, phases, numChannels, lowest, highest);

            for (int ch = 0; ch < numChannels; ++ch)
                levels[g * numChannels + ch] = { lowest[ch], highest[ch] };
        }

        return groupsSilenced;
    }

    float lowestLane (__m128 x)
    {
        // Swapping the halves, then the neighbours, brings every lane to lane 0. For 4, 1, 3, 2
        // the first minimum is 3, 1, 3, 1 and the second leaves 1.
        x = _mm_min_ps (x, _mm_shuffle_ps (x, x, _MM_SHUFFLE (1, 0, 3, 2)));
        return _mm_cvtss_f32 (_mm_min_ps (x, _mm_shuffle_ps (x, x, _MM_SHUFFLE (2, 3, 0, 1))));
    }

    float highestLane (__m128 x)
    {
        // The same two swaps with maxima: 4, 1, 3, 2 gives 4, 2, 4, 2 and then 4.
        x = _mm_max_ps (x, _mm_shuffle_ps (x, x, _MM_SHUFFLE (1, 0, 3, 2)));
        return _mm_cvtss_f32 (_mm_max_ps (x, _mm_shuffle_ps (x, x, _MM_SHUFFLE (2, 3, 0, 1))));
    }
#endif
}

int SampleLevels::fromPcm (const void* frames, const CheckedAudioFormat::PcmLayout& layout,
                           int numGroups, int groupFrames, float limit, juce::Range<float>* levels)
{
    jassert (groupFrames % 16 == 0 && layout.numChannels >= 1 && layout.numChannels <= maxChannels);
    const auto* bytes = static_cast<const juce::uint8*> (frames);

#if defined(__SSE2__)
    const auto channels = layout.numChannels;
    // When the channels divide the lanes, each lane holds the same channel in every vector. Eight
    // channels do so with 8 or 16 lanes but not with the 4 of floats, which take the general
    // version with two phases.
    const auto onePhase = [channels] (int lanes) { return lanes % channels == 0; };

    switch (layout.bitsPerSample)
    {
        case 8:
            if (onePhase (16))
                int8Groups<1> (bytes, channels, numGroups, groupFrames, layout.unsignedBytes, levels);
            else
                int8Groups<0> (bytes, channels, numGroups, groupFrames, layout.unsignedBytes, levels);

            return 0;

        case 16:
            if (layout.bigEndian)
                onePhase (8) ? int16Groups<1, true> (bytes, channels, numGroups, groupFrames, levels)
                             : int16Groups<0, true> (bytes, channels, numGroups, groupFrames, levels);
            else
                onePhase (8) ? int16Groups<1, false> (bytes, channels, numGroups, groupFrames, levels)
                             : int16Groups<0, false> (bytes, channels, numGroups, groupFrames, levels);

            return 0;

        case 32:
            if (layout.isFloat && ! layout.bigEndian)
                return onePhase (4) ? floatGroups<1> (bytes, channels, numGroups, groupFrames, limit, levels)
                                    : floatGroups<0> (bytes, channels, numGroups, groupFrames, limit, levels);

            // 32-bit integers and big-endian floats go on to plainPcm, as 24-bit samples do; SSE2
            // has no minimum or maximum for 32-bit integers.
            break;

        default:
            break;
    }
#endif

    return plainPcm (bytes, layout, numGroups, groupFrames, limit, levels);
}

int SampleLevels::fromChannels (const float* const* channels, int numChannels,
                                int numGroups, int groupFrames, float limit, juce::Range<float>* levels)
{
    jassert (groupFrames % 16 == 0);
    auto groupsSilenced = 0;

    for (int g = 0; g < numGroups; ++g)
    {
        auto notSound = 0;

        for (int ch = 0; ch < numChannels; ++ch)
        {
            // Multiplied as size_t, so that a long run of groups cannot overflow an int.
            const auto* samples = channels[ch] + (size_t) g * (size_t) groupFrames;

#if defined(__SSE2__)
            // Four runs side by side, so that each vector waits on no other.
            const auto limits = _mm_set1_ps (limit);
            // Four runs of four floats take 16 samples a step, which is why groupFrames must be a
            // multiple of 16.
            FloatRun runs[4] = { FloatRun::start(), FloatRun::start(), FloatRun::start(), FloatRun::start() };

            for (int i = 0; i < groupFrames; i += 16)
                for (int r = 0; r < 4; ++r)
                    runs[r].add (_mm_loadu_ps (samples + i + 4 * r), limits);

            runs[0].merge (runs[1]);
            runs[2].merge (runs[3]);
            runs[0].merge (runs[2]);

            // All lanes of all runs hold this one channel, so they can be summed here and folded
            // into a single lowest and highest below.
            notSound += runs[0].countNotSound();
            levels[g * numChannels + ch] = { lowestLane (runs[0].low), highestLane (runs[0].high) };
#else
            auto low = std::numeric_limits<float>::max(), high = std::numeric_limits<float>::lowest();

            for (int i = 0; i < groupFrames; ++i)
            {
                auto v = samples[i];

                if (! isSound (v, limit))
                {
                    v = 0.0f;
                    ++notSound;
                }

                low = std::min (low, v);
                high = std::max (high, v);
            }

            levels[g * numChannels + ch] = { low, high };
#endif
        }

        groupsSilenced += notSound > 0 ? 1 : 0;

        // The decision needs the count of every channel, so it comes after their levels are
        // written and overwrites them. In 64 stereo frames, 128 samples, it takes 17 bad ones.
        if (isMostlyNotSound (notSound, groupFrames * numChannels))
            std::fill (levels + g * numChannels, levels + (g + 1) * numChannels, juce::Range<float>());
    }

    return groupsSilenced;
}

// Works on one group per call. Its result agrees with the levels only when the caller cuts the
// frames at the same group boundaries, because the share of bad samples is judged within the
// group.
int SampleLevels::silenceWhatIsNotSound (float* const* channels, int numChannels, int numFrames, float limit)
{
    auto notSound = 0;

    for (int ch = 0; ch < numChannels; ++ch)
    {
        auto* samples = channels[ch];

        for (int i = 0; i < numFrames; ++i)
        {
            if (! isSound (samples[i], limit))
            {
                samples[i] = 0.0f;
                ++notSound;
            }
        }
    }

    // Waits for the full count over all channels. With no frames the count is 0 and nothing is
    // cleared.
    if (isMostlyNotSound (notSound, numFrames * numChannels))
        for (int ch = 0; ch < numChannels; ++ch)
            juce::FloatVectorOperations::clear (channels[ch], numFrames);

    // Counts samples, where the functions for levels count groups; good samples cleared along with
    // the group are not included.
    return notSound;
}

void SampleLevels::fromChannels (const int* const* channels, int numChannels, int numGroups, int groupFrames,
                                 juce::Range<float>* levels)
{
    for (int g = 0; g < numGroups; ++g)
    {
        for (int ch = 0; ch < numChannels; ++ch)
        {
            // Integers are always finite, so there is no limit to test and no count to return.
            const auto range = juce::Range<int>::findMinAndMax (channels[ch] + (size_t) g * (size_t) groupFrames, groupFrames);
            levels[g * numChannels + ch] = scaled (range.getStart(), range.getEnd());
        }
    }
}
