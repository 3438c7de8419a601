// The output device through each of its backends, against the sound server scripts/with-desktop
// runs (PipeWire, or PulseAudio with ARDAVEL_SOUND_SERVER=pulseaudio): what is heard, when, and
// what the server sees, recorded from its null sink.

#include "device/OutputDevice.h"
#include "device/RealtimeCallback.h"
#include "support/SinkRecorder.h"
#include "timing/OutputClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace
{
    using testsupport::SinkRecorder;
    using Nanos = SinkRecorder::Nanos;

    constexpr double toneFrequency = 1000.0;
    constexpr float toneLevel = 0.5f;
    constexpr Nanos ms = 1000000;

    void sleepMs (int milliseconds)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (milliseconds));
    }

    /** What the device plays: a 1 kHz sine at the level asked for (0 for silence). Notes the
        running number, on the output's clock, of the first frame of each start of the tone. */
    class ToneSource : public juce::AudioIODeviceCallback
    {
    public:
        void setLevel (float newLevel) { level = newLevel; }

        /** The running frame at which the tone last began, or -1. */
        std::int64_t getToneStart() const { return toneStart; }

        bool madeNonFinite() const { return nonFinite; }

        void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs, int numSamples,
                                               const juce::AudioIODeviceCallbackContext&) override
        {
            const auto now = level.load();

            if (now > 0.0f && lastLevel == 0.0f)
            {
                toneStart = OutputClock::currentFirstFrame();
                phase = 0.0;
            }

            lastLevel = now;

            for (int i = 0; i < numSamples; ++i)
            {
                const auto value = now * (float) std::sin (phase);
                phase += juce::MathConstants<double>::twoPi * toneFrequency / rate;

                for (int c = 0; c < numOutputs; ++c)
                    outputs[c][i] = value;
            }

            for (int c = 0; c < numOutputs; ++c)
                for (int i = 0; i < numSamples; ++i)
                    nonFinite = nonFinite || ! std::isfinite (outputs[c][i]);
        }

        void audioDeviceAboutToStart (juce::AudioIODevice* device) override { rate = device->getCurrentSampleRate(); }
        void audioDeviceStopped() override {}

    private:
        std::atomic<float> level { 0.0f };
        float lastLevel = 0.0f;
        double phase = 0.0, rate = 44100.0;
        std::atomic<std::int64_t> toneStart { -1 };
        std::atomic<bool> nonFinite { false };
    };

    bool serverIsPipeWire()
    {
        return testsupport::commandOutput ({ "pactl", "info" }).contains ("PipeWire");
    }

    juce::String sinkState()
    {
        for (const auto& line : juce::StringArray::fromLines (testsupport::commandOutput ({ "pactl", "list", "short", "sinks" })))
        {
            const auto fields = juce::StringArray::fromTokens (line, "\t", {});

            if (fields.size() >= 5 && fields[1] == "capture")
                return fields[4];
        }

        return {};
    }

    int soundServer (const juce::String& argument)
    {
        const auto script = juce::File (ARDAVEL_SOURCE_DIR).getChildFile ("scripts/sound-server");
        return std::system ((script.getFullPathName().quoted() + " " + argument).toRawUTF8());
    }

    /** The tone's level in recorded[from, from + count), and whether any sample went past `peak`. */
    double levelOver (const std::vector<float>& recorded, size_t from, size_t count)
    {
        if (from >= recorded.size())
            return 0.0;

        count = std::min (count, recorded.size() - from);
        return testsupport::toneAmplitude (recorded.data() + from, count, toneFrequency, SinkRecorder::rate);
    }

    /** The shortest 5 ms stretch of the tone's RMS in recorded[from, to): a gap shows as a dip. */
    double quietestStretch (const std::vector<float>& recorded, size_t from, size_t to)
    {
        constexpr size_t window = 220;
        auto quietest = 1.0e9;

        for (auto start = from; start + window <= std::min (to, recorded.size()); start += window / 2)
        {
            double sum = 0.0;

            for (auto i = start; i < start + window; ++i)
                sum += (double) recorded[i] * recorded[i];

            quietest = std::min (quietest, std::sqrt (sum / (double) window));
        }

        return quietest;
    }

    class OutputBackendTest : public testing::TestWithParam<const char*>
    {
    protected:
        void SetUp() override
        {
            if (juce::SystemStats::getEnvironmentVariable ("ARDAVEL_DESKTOP_HOME", {}).isEmpty())
                GTEST_SKIP() << "needs the private sound server of scripts/with-desktop";

            pipeWire = serverIsPipeWire();
        }

        void TearDown() override
        {
            recorder.stop();

            if (device != nullptr)
                device->close();
        }

        const juce::String backend { GetParam() };
        bool pipeWire = false;

        /** Whether this backend has something to talk to on the server running. */
        bool shouldOpen() const { return backend != "PipeWire" || pipeWire; }

        /** Opens the device through this backend alone and starts it playing silence; false (with
            the open checked to have failed at once) where the server has nothing for it. */
        bool openAndStart()
        {
            setenv ("ARDAVEL_OUTPUT", backend.toRawUTF8(), 1);
            device = std::make_unique<OutputDevice> ("Default output", "Desktop output", OutputClock::instance());
            juce::BigInteger outputs;
            outputs.setRange (0, 2, true);
            const auto started = testsupport::monotonicNow();
            const auto error = device->open ({}, outputs, 44100.0, 1024);
            unsetenv ("ARDAVEL_OUTPUT");

            if (! shouldOpen())
            {
                EXPECT_TRUE (error.isNotEmpty()) << backend << " opened with no such server";
                EXPECT_LT (testsupport::monotonicNow() - started, 1500 * ms) << "an absent server is given up on at once";
                return false;
            }

            EXPECT_TRUE (error.isEmpty()) << error;

            if (error.isNotEmpty())
                return false;

            EXPECT_EQ (device->getBackendName(), backend);
            device->start (&realtime);
            return true;
        }

        /** The frame in `recorded` at which the tone first sounds after `from`, and when it was heard. */
        std::pair<size_t, Nanos> toneHeard (const std::vector<float>& recorded, size_t from = 0) const
        {
            const auto index = SinkRecorder::firstAbove (recorded, toneLevel * 0.5f, from);
            return { index, index == SinkRecorder::npos ? -1 : recorder.timeOfFrame (index) };
        }

        ToneSource tone;
        RealtimeCallback realtime { tone };
        std::unique_ptr<OutputDevice> device;
        SinkRecorder recorder;
    };
}

// The tone is heard whole and at its level, and the output's clock says when within a few
// milliseconds of when the sink played it.
TEST_P (OutputBackendTest, PlaysAToneAtItsLevelWhenTheClockSaysItIsHeard)
{
    ASSERT_TRUE (recorder.start());

    if (! openAndStart())
        return;

    sleepMs (500); // the output's own figures settle
    tone.setLevel (toneLevel);
    sleepMs (1500);
    const auto recorded = recorder.samples();
    const auto [onset, heardAt] = toneHeard (recorded);
    ASSERT_NE (onset, SinkRecorder::npos) << "the tone was never heard";

    const auto body = onset + 2205;
    EXPECT_NEAR (levelOver (recorded, body, 44100), toneLevel, 0.01);
    EXPECT_GT (quietestStretch (recorded, body, body + 44100), toneLevel * 0.6) << "a gap in the tone";
    EXPECT_LE (*std::max_element (recorded.begin(), recorded.end()), toneLevel * 1.01f);
    EXPECT_FALSE (tone.madeNonFinite());

    // When the clock says the tone's first frame is heard, against when it was.
    const auto& clock = OutputClock::instance();
    Nanos clockSays = -1;

    for (auto t = heardAt - 500 * ms; t < heardAt + 500 * ms; t += ms / 2)
    {
        if (clock.isFrameHeard (tone.getToneStart(), t) == OutputClock::Heard::yes)
        {
            clockSays = t;
            break;
        }
    }

    ASSERT_GE (clockSays, 0) << "the clock never says the tone is heard";
    EXPECT_NEAR ((double) (clockSays - heardAt) / (double) ms, 0.0, 20.0) << "clock against the sink, ms";
}

// Stop and Play ask the output to drop what it holds: silence, and then the tone, are heard at once.
TEST_P (OutputBackendTest, ADropIsHeardAtOnce)
{
    ASSERT_TRUE (recorder.start());

    if (! openAndStart())
        return;

    auto& clock = OutputClock::instance();

    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE (round);
        tone.setLevel (toneLevel);
        sleepMs (400);

        const auto stopAt = testsupport::monotonicNow();
        clock.requestDrop();
        tone.setLevel (0.0f);
        sleepMs (400);

        const auto playAt = testsupport::monotonicNow();
        clock.requestDrop();
        tone.setLevel (toneLevel);
        sleepMs (300);

        const auto recorded = recorder.samples();
        size_t stopFrame = 0;

        while (stopFrame < recorded.size() && recorder.timeOfFrame (stopFrame) < stopAt)
            ++stopFrame;

        size_t playFrame = stopFrame;

        while (playFrame < recorded.size() && recorder.timeOfFrame (playFrame) < playAt)
            ++playFrame;

        const auto lastLoud = SinkRecorder::lastAbove (recorded, toneLevel * 0.1f, playFrame);
        ASSERT_NE (lastLoud, SinkRecorder::npos);
        EXPECT_LE ((double) (recorder.timeOfFrame (lastLoud) - stopAt) / (double) ms, 40.0) << "Stop heard after, ms";

        const auto [onset, heardAt] = toneHeard (recorded, playFrame);
        ASSERT_NE (onset, SinkRecorder::npos) << "Play never heard";
        EXPECT_LE ((double) (heardAt - playAt) / (double) ms, 50.0) << "Play heard after, ms";
    }
}

// At rest the stream stops on the server, which suspends the sink; Play wakes it without a new
// stream and is heard at once.
TEST_P (OutputBackendTest, RestsSoTheSinkSuspendsAndWakesAtOnce)
{
    const auto loadedHere = ! pipeWire && ! testsupport::commandOutput ({ "pactl", "list", "short", "modules" }).contains ("module-suspend-on-idle");

    if (loadedHere)
        testsupport::commandOutput ({ "pactl", "load-module", "module-suspend-on-idle", "timeout=1" });

    if (openAndStart())
    {
        tone.setLevel (toneLevel);
        sleepMs (300);
        OutputClock::instance().requestDrop();
        tone.setLevel (0.0f);
        device->setResting (true);

        // A recording of the monitor would keep the sink awake: none runs while it rests.
        auto suspended = false;

        for (int i = 0; i < 40 && ! suspended; ++i)
        {
            sleepMs (100);
            suspended = sinkState() == "SUSPENDED";
        }

        EXPECT_TRUE (suspended) << "the sink is " << sinkState() << " 4 s after the output went to rest";

        ASSERT_TRUE (recorder.start());
        const auto playAt = testsupport::monotonicNow();
        OutputClock::instance().requestDrop();
        tone.setLevel (toneLevel);
        device->setResting (false);
        sleepMs (500);

        const auto [onset, heardAt] = toneHeard (recorder.samples());
        ASSERT_NE (onset, SinkRecorder::npos) << "nothing heard after the rest";
        EXPECT_LE ((double) (heardAt - playAt) / (double) ms, 50.0) << "Play after a rest heard after, ms";
    }

    if (loadedHere)
        testsupport::commandOutput ({ "pactl", "unload-module", "module-suspend-on-idle" });
}

// The sound server restarts: playing, the tone comes back by itself within a second of the server
// answering, at its level; resting, the next Play is heard at once.
TEST_P (OutputBackendTest, ComesBackAfterTheServerRestarts)
{
    if (! openAndStart())
        return;

    tone.setLevel (toneLevel);
    sleepMs (500);

    ASSERT_EQ (soundServer ("--restart"), 0);
    const auto back = testsupport::monotonicNow();
    ASSERT_TRUE (recorder.start());
    sleepMs (2000);

    auto recorded = recorder.samples();
    const auto [onset, heardAt] = toneHeard (recorded);
    ASSERT_NE (onset, SinkRecorder::npos) << "the tone did not come back";
    EXPECT_LE ((double) (heardAt - back) / (double) ms, 1000.0) << "back after the server, ms";
    EXPECT_TRUE (device->isConnected());
    EXPECT_NEAR (levelOver (recorded, recorded.size() - 22050, 22050), toneLevel, 0.01);
    EXPECT_LE (*std::max_element (recorded.begin(), recorded.end()), toneLevel * 1.01f);
    EXPECT_FALSE (tone.madeNonFinite());

    // Now at rest across a restart.
    OutputClock::instance().requestDrop();
    tone.setLevel (0.0f);
    device->setResting (true);
    recorder.stop();
    ASSERT_EQ (soundServer ("--restart"), 0);
    sleepMs (1000);

    ASSERT_TRUE (recorder.start());
    const auto playAt = testsupport::monotonicNow();
    OutputClock::instance().requestDrop();
    tone.setLevel (toneLevel);
    device->setResting (false);
    sleepMs (500);

    const auto [again, againAt] = toneHeard (recorder.samples());
    ASSERT_NE (again, SinkRecorder::npos) << "Play after a restart at rest was never heard";
    EXPECT_LE ((double) (againAt - playAt) / (double) ms, 50.0) << "Play after the restart heard after, ms";
}

// Mixers show the stream as the program and its playing file's title.
TEST_P (OutputBackendTest, TellsTheServerWhatItIs)
{
    if (backend == "ALSA")
        GTEST_SKIP() << "a plain ALSA device has no stream properties of its own";

    if (! openAndStart())
        return;

    for (const auto* title : { "Première écoute", "Second title" })
    {
        SCOPED_TRACE (title);
        device->setMediaName (juce::CharPointer_UTF8 (title));
        sleepMs (300);

        const auto inputs = testsupport::commandOutput ({ "pactl", "list", "sink-inputs" });
        EXPECT_TRUE (inputs.contains ("application.name = \"Ardavel\"")) << inputs;
        EXPECT_TRUE (inputs.contains ("application.icon_name = \"org.ardavel.Ardavel\"")) << inputs;
        EXPECT_TRUE (inputs.containsIgnoreCase ("media.role = \"music\"")) << inputs;
        EXPECT_TRUE (inputs.contains ("media.name = \"" + juce::String (juce::CharPointer_UTF8 (title)) + "\"")) << inputs;
    }
}

INSTANTIATE_TEST_SUITE_P (Backends, OutputBackendTest, testing::Values ("PipeWire", "PulseAudio", "ALSA"),
                          [] (const testing::TestParamInfo<const char*>& row) { return std::string (row.param); });
