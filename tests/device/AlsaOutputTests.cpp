// The output device through ALSA's default PCM, beyond what every backend is asked
// (OutputBackendTests.cpp): the sample formats and rates ALSA's devices may insist on, an underrun,
// a rest that costs no wake-ups, and a sound server that goes away for a while behind ALSA's
// PulseAudio plug-in. Against the private server of scripts/with-desktop, recorded from its sink.

#include "device/OutputDevice.h"
#include "device/OutputOpening.h"
#include "device/SilentServer.h"
#include "device/RealtimeCallback.h"
#include "support/SinkRecorder.h"
#include "support/TestSupport.h"
#include "timing/OutputClock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
    const juce::String threadName ("ALSA output"); // the backend's thread, as the system names it
    constexpr double frequency = 1000.0;
    constexpr float level = 0.5f;

    using testsupport::SinkRecorder;
    using Nanos = SinkRecorder::Nanos;
    constexpr Nanos ms = 1000000;

    double msSince (Nanos t)
    {
        return (double) (testsupport::monotonicNow() - t) / (double) ms;
    }

    /** A 1 kHz sine at `level` once switched on; it can hold the device's thread back once, as a
        callback the scheduler kept waiting would. */
    class Tone : public juce::AudioIODeviceCallback
    {
    public:
        std::atomic<bool> on { false };
        std::atomic<int> stallMs { 0 };
        std::atomic<Nanos> stallEnded { -1 };
        std::atomic<int> calls { 0 };

        void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs, int numSamples,
                                               const juce::AudioIODeviceCallbackContext&) override
        {
            ++calls;

            if (const auto stall = stallMs.exchange (0); stall > 0)
            {
                juce::Thread::sleep (stall);
                stallEnded.store (testsupport::monotonicNow());
            }

            const auto gain = on.load() ? level : 0.0f;

            for (int i = 0; i < numSamples; ++i)
            {
                const auto value = gain * (float) std::sin (phase);
                phase = std::fmod (phase + juce::MathConstants<double>::twoPi * frequency / rate, juce::MathConstants<double>::twoPi);

                for (int c = 0; c < numOutputs; ++c)
                    outputs[c][i] = value;
            }
        }

        void audioDeviceAboutToStart (juce::AudioIODevice* device) override { rate = device->getCurrentSampleRate(); }
        void audioDeviceStopped() override {}

    private:
        double phase = 0.0, rate = 44100.0;
    };

    /** The sink inputs this process plays, as `pactl list sink-inputs` describes them. */
    juce::StringArray ownSinkInputs()
    {
        const auto pid = "application.process.id = \"" + juce::String (getpid()) + "\"";
        juce::StringArray own;

        for (const auto& block : juce::StringArray::fromTokens (testsupport::commandOutput ({ "pactl", "list", "sink-inputs" })
                                                                    .replace ("Sink Input #", "\x01Sink Input #"),
                                                                "\x01", {}))
            if (block.contains (pid))
                own.add (block);

        return own;
    }

    juce::String field (const juce::String& block, const juce::String& name)
    {
        for (const auto& line : juce::StringArray::fromLines (block))
            if (line.trim().startsWith (name + ":"))
                return line.fromFirstOccurrenceOf (":", false, false).trim();

        return {};
    }

    /** The 1 kHz tone's level over recorded[from, from + count). */
    double toneLevel (const std::vector<float>& recorded, size_t from, size_t count)
    {
        if (from >= recorded.size())
            return 0.0;

        return testsupport::toneAmplitude (recorded.data() + from, std::min (count, recorded.size() - from), frequency, SinkRecorder::rate);
    }

    /** The lowest level of the tone over 10 ms windows in recorded[from, to): a gap shows as ~0. */
    double lowestLevel (const std::vector<float>& recorded, size_t from, size_t to)
    {
        constexpr size_t window = 441;
        auto lowest = 1.0;

        for (auto start = from; start + window <= std::min (to, recorded.size()); start += window / 2)
            lowest = std::min (lowest, toneLevel (recorded, start, window));

        return lowest;
    }

    class AlsaOutputTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            if (! testsupport::usesThePrivateSoundServer())
                GTEST_SKIP() << "needs the private sound server of scripts/with-desktop";
        }

        void TearDown() override
        {
            recorder.stop();

            if (device != nullptr)
                device->close();

            testsupport::keepTheSoundServerRunning();
        }

        /** Opens the device on ALSA alone and starts it; the error, or empty. */
        juce::String openAndStart (double rate = 44100.0)
        {
            const auto error = testsupport::openOutputOn (device, "alsa", rate);

            if (error.isEmpty())
            {
                EXPECT_EQ (device->getBackendName(), "ALSA");
                device->start (&realtime);
            }

            return error;
        }

        /** Plays the tone a while, then stops the sound server: how long after it had gone the
            device said so (ms), or -1 when it did not within 2 s. */
        double playThenStopTheServer()
        {
            const auto error = openAndStart();
            EXPECT_TRUE (error.isEmpty()) << error;

            if (error.isNotEmpty())
                return -1.0;

            tone.on = true;
            juce::Thread::sleep (400);

            if (testsupport::soundServer ("--stop") != 0)
                return -1.0;

            const auto stopped = testsupport::monotonicNow();
            return testsupport::runUntil ([&] { return ! device->isConnected(); }, 2000) ? msSince (stopped) : -1.0;
        }

        /** Index of the tone's first frame at or after `from` in `recorded`, or npos. */
        static size_t onset (const std::vector<float>& recorded, size_t from = 0)
        {
            return SinkRecorder::firstAbove (recorded, level * 0.5f, from);
        }

        Tone tone;
        RealtimeCallback realtime { tone };
        std::unique_ptr<OutputDevice> device;
        SinkRecorder recorder;
    };

    struct FormatCase
    {
        const char* name;
        const char* defaultPcm; // what ALSA's default is made to be, or nullptr for the system's
        double rate;
        const char* serverSees; // the stream's sample format, channels and rate as the server lists them
    };

    class AlsaFormatTest : public AlsaOutputTest,
                           public testing::WithParamInterface<FormatCase>
    {
    protected:
        void TearDown() override
        {
            AlsaOutputTest::TearDown();
            unsetenv ("ALSA_CONFIG_PATH");
            unsetenv ("PULSE_INTERNAL");
        }
    };
}

// A device that takes no float gets 32-bit integers, converted at full scale; a rate other than
// the sink's is played at its own rate. The tone is heard whole and at its level either way, with
// over 100 ms queued on the server.
TEST_P (AlsaFormatTest, PlaysAToneAtItsLevel)
{
    const auto& row = GetParam();

    if (row.defaultPcm != nullptr)
    {
        // ALSA reads its configuration again at the next open when its path changes; the
        // PulseAudio hook would otherwise take `default` back.
        const auto config = testsupport::scratchDir().getChildFile (juce::String (row.name) + ".conf");
        ASSERT_TRUE (config.replaceWithText ("</usr/share/alsa/alsa.conf>\npcm.!default " + juce::String (row.defaultPcm) + "\n"));
        setenv ("ALSA_CONFIG_PATH", config.getFullPathName().toRawUTF8(), 1);
        setenv ("PULSE_INTERNAL", "1", 1);
    }

    ASSERT_TRUE (recorder.start());
    const auto error = openAndStart (row.rate);
    ASSERT_TRUE (error.isEmpty()) << error;
    EXPECT_EQ (device->getCurrentSampleRate(), row.rate);

    juce::Thread::sleep (300);
    tone.on = true;
    juce::Thread::sleep (1500);

    const auto inputs = ownSinkInputs();
    ASSERT_EQ (inputs.size(), 1) << inputs.joinIntoString ("\n");
    // The short listing's fifth column: the stream's format, channels and rate.
    const auto listed = juce::StringArray::fromLines (testsupport::commandOutput ({ "pactl", "list", "short", "sink-inputs" }).trim());
    ASSERT_EQ (listed.size(), 1) << listed.joinIntoString ("\n");
    const auto columns = juce::StringArray::fromTokens (listed[0], "\t", {});
    ASSERT_GE (columns.size(), 5) << listed[0];
    EXPECT_EQ (columns[4], row.serverSees);

    // What the server holds queued ahead of what is heard: a thread held back for less than this
    // leaves no gap. pipewire-pulse reports no figure there (0 for every stream): PulseAudio's
    // run of these tests checks it.
    if (! testsupport::commandOutput ({ "pactl", "info" }).contains ("PipeWire"))
    {
        EXPECT_GE (field (inputs[0], "Buffer Latency").getLargeIntValue(), 100000) << inputs[0];
    }

    const auto recorded = recorder.samples();
    const auto start = onset (recorded);
    ASSERT_NE (start, SinkRecorder::npos) << "the tone was never heard";
    const auto body = start + 2205;
    EXPECT_NEAR (toneLevel (recorded, body, 44100), level, 0.01);
    EXPECT_GT (lowestLevel (recorded, body, body + 44100), level * 0.9) << "a gap in the tone";
    EXPECT_LE (*std::max_element (recorded.begin(), recorded.end()), level * 1.02f);
}

INSTANTIATE_TEST_SUITE_P (Formats, AlsaFormatTest,
                          testing::Values (FormatCase { "Float", nullptr, 44100.0, "float32le 2ch 44100Hz" },
                                           FormatCase { "Float48k", nullptr, 48000.0, "float32le 2ch 48000Hz" },
                                           FormatCase { "Int32", "{ type linear slave { pcm \"plug:pulse\" format S32_LE } }", 44100.0, "s32le 2ch 44100Hz" },
                                           FormatCase { "Int32At48k", "{ type linear slave { pcm \"plug:pulse\" format S32_LE } }", 48000.0, "s32le 2ch 48000Hz" }),
                          [] (const testing::TestParamInfo<FormatCase>& row) { return std::string (row.param.name); });

// The thread held back past the whole buffer: the stream runs dry on the server, ALSA reports the
// underrun, and the tone goes on at once after it, on the same device.
TEST_F (AlsaOutputTest, GoesOnAfterAnUnderrun)
{
    ASSERT_TRUE (recorder.start());
    const auto error = openAndStart();
    ASSERT_TRUE (error.isEmpty()) << error;

    tone.on = true;
    juce::Thread::sleep (600);

    // ALSA's PulseAudio plug-in has one connection (a client) per open PCM: the same client after
    // the underrun means the PCM was prepared again, not opened anew.
    const auto before = ownSinkInputs();
    ASSERT_EQ (before.size(), 1);
    tone.stallMs = 300; // three times the buffer
    juce::Thread::sleep (1500);

    const auto ended = tone.stallEnded.load();
    ASSERT_GT (ended, 0) << "the callback was never held back";
    const auto recorded = recorder.samples();

    // The first frame heard after the stall ended.
    size_t after = 0;

    while (after < recorded.size() && recorder.timeOfFrame (after) < ended)
        ++after;

    const auto back = onset (recorded, after);
    ASSERT_NE (back, SinkRecorder::npos) << "the tone never came back";
    EXPECT_LE ((double) (recorder.timeOfFrame (back) - ended) / (double) ms, 60.0) << "back after the stall, ms";
    EXPECT_GT (lowestLevel (recorded, back + 441, recorded.size()), level * 0.9) << "a gap after the underrun";
    EXPECT_NEAR (toneLevel (recorded, recorded.size() - 22050, 22050), level, 0.01);
    EXPECT_TRUE (device->isConnected());

    const auto inputsAfter = ownSinkInputs();
    ASSERT_EQ (inputsAfter.size(), 1);
    EXPECT_EQ (field (inputsAfter[0], "Client"), field (before[0], "Client")) << "opened again rather than prepared";
}

// At rest the stream is stopped on the server (corked) and the output's thread sleeps: no render,
// no wake-up; playing, it wakes no more than about once a period.
TEST_F (AlsaOutputTest, RestsWithoutWakingUp)
{
    const auto error = openAndStart();
    ASSERT_TRUE (error.isEmpty()) << error;

    tone.on = true;
    juce::Thread::sleep (500);

    const auto playingFrom = testsupport::threadSleeps (threadName);
    juce::Thread::sleep (2000);
    const auto playingWakes = (double) (testsupport::threadSleeps (threadName) - playingFrom) / 2.0;
    EXPECT_LT (playingWakes, 3.0 * 44100.0 / 1024.0) << "wake-ups a second, playing";

    device->setResting (true);
    juce::Thread::sleep (300);

    for (const auto& input : ownSinkInputs())
        EXPECT_EQ (field (input, "Corked"), "yes") << input;

    const auto restingFrom = testsupport::threadSleeps (threadName);
    const auto callsFrom = tone.calls.load();
    juce::Thread::sleep (3000);
    EXPECT_LE (testsupport::threadSleeps (threadName) - restingFrom, 1) << "wake-ups in 3 s at rest";
    EXPECT_EQ (tone.calls.load(), callsFrom) << "render calls at rest";

    // And it plays again at once, on the same stream setup.
    ASSERT_TRUE (recorder.start());
    const auto playAt = testsupport::monotonicNow();
    OutputClock::instance().requestDrop();
    device->setResting (false);
    juce::Thread::sleep (500);

    const auto recorded = recorder.samples();
    const auto start = onset (recorded);
    ASSERT_NE (start, SinkRecorder::npos) << "nothing heard after the rest";
    EXPECT_LE ((double) (recorder.timeOfFrame (start) - playAt) / (double) ms, 50.0) << "Play after the rest, ms";
}

// The sound server behind ALSA's plug-in goes away: the device says so, tries again without
// holding anything up (close() returns at once, a new open gives up within a second), and once the
// server answers again its stream is back there within a few tries, playing the tone at its level.
TEST_F (AlsaOutputTest, ServerGoneAndBack)
{
    const auto noticed = playThenStopTheServer();
    ASSERT_GE (noticed, 0.0) << "the device never said the server was gone";
    EXPECT_LE (noticed, 300.0) << "noticed the server gone after, ms";

    juce::Thread::sleep (1000); // a few tries, all refused

    ASSERT_EQ (testsupport::soundServer ({}), 0);
    const auto answered = testsupport::monotonicNow();
    ASSERT_TRUE (testsupport::runUntil ([&] { return device->isConnected() && ownSinkInputs().size() == 1; }, 3000))
        << "no stream on the server 3 s after it answered";
    EXPECT_LE (msSince (answered), 500.0) << "stream back on the server after, ms";

    // The server's new null sink renders its first two seconds in one block, whoever plays: the
    // tone is heard once it renders again.
    ASSERT_TRUE (recorder.start());
    juce::Thread::sleep (1000);
    const auto recorded = recorder.samples();
    EXPECT_NEAR (toneLevel (recorded, recorded.size() - 22050, 22050), level, 0.01);
    EXPECT_GT (lowestLevel (recorded, recorded.size() - 22050, recorded.size()), level * 0.9) << "a gap after the return";
    recorder.stop();

    // Gone again: close() does not wait for it, and nothing opens meanwhile.
    ASSERT_EQ (testsupport::soundServer ("--stop"), 0);
    ASSERT_TRUE (testsupport::runUntil ([&] { return ! device->isConnected(); }, 2000));
    juce::Thread::sleep (300);

    const auto closing = testsupport::monotonicNow();
    device->close();
    EXPECT_LE (msSince (closing), 100.0) << "close() with the server away, ms";
    device = nullptr;

    const auto opening = testsupport::monotonicNow();
    EXPECT_TRUE (openAndStart().isNotEmpty()) << "opened with no server";
    EXPECT_LE (msSince (opening), 1500.0) << "open() with the server away, ms";
}

// A server that takes the connection and never answers (hung): the output's tries to open the PCM
// again wait on it, and neither close() nor a new open() waits with them.
TEST_F (AlsaOutputTest, AServerThatNeverAnswersHoldsNothingUp)
{
    ASSERT_GE (playThenStopTheServer(), 0.0) << "the device never said the server was gone";

    const testsupport::SilentServer silent (juce::File (juce::SystemStats::getEnvironmentVariable ("XDG_RUNTIME_DIR", {})).getChildFile ("pulse/native"));
    ASSERT_TRUE (silent.isListening());
    juce::Thread::sleep (600); // a try is now waiting for its answer

    const auto closing = testsupport::monotonicNow();
    device->close();
    EXPECT_LE (msSince (closing), 100.0) << "close() with a try waiting on a hung server, ms";
    device = nullptr;

    const auto opening = testsupport::monotonicNow();
    const auto refused = openAndStart();
    EXPECT_TRUE (refused.isNotEmpty()) << "opened on a server that never answers";
    EXPECT_GE (msSince (opening), 900.0) << "open() gave up before the server had its second";
    EXPECT_LE (msSince (opening), 1500.0) << "open() on a hung server, ms";
}
