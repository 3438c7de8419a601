// The output device through each of its backends, against the sound server scripts/with-desktop
// runs (PipeWire, or PulseAudio with ARDAVEL_SOUND_SERVER=pulseaudio): what is heard, when, and
// what the server sees, recorded from its null sink.

#include "device/OutputDevice.h"
#include "device/OutputOpening.h"
#include "device/SilentServer.h"
#include "device/RealtimeCallback.h"
#include "support/SinkRecorder.h"
#include "support/TestSupport.h"
#include "timing/OutputClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
            if (! testsupport::usesThePrivateSoundServer())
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
            const auto started = testsupport::monotonicNow();
            const auto error = testsupport::openOutputOn (device, backend);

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

        // As the player does: the source changes first, then the drop, so that an output woken at
        // once renders what follows the change.
        const auto stopAt = testsupport::monotonicNow();
        tone.setLevel (0.0f);
        clock.requestDrop();
        sleepMs (400);

        const auto playAt = testsupport::monotonicNow();
        tone.setLevel (toneLevel);
        clock.requestDrop();
        sleepMs (300);

        const auto recorded = recorder.samples();
        size_t stopFrame = 0;

        while (stopFrame < recorded.size() && recorder.timeOfFrame (stopFrame) < stopAt)
            ++stopFrame;

        size_t playFrame = stopFrame;

        while (playFrame < recorded.size() && recorder.timeOfFrame (playFrame) < playAt)
            ++playFrame;

        // A frame's time is its chunk's arrival less what follows it, so an output that plays
        // Play's tone at once can have its first frames stamped a little before the request: the
        // end of the stopped tone is looked for in the first half of the silence.
        const auto lastLoud = SinkRecorder::lastAbove (recorded, toneLevel * 0.1f, stopFrame + (playFrame - stopFrame) / 2);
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

    ASSERT_EQ (testsupport::soundServer ("--restart"), 0);
    const auto back = testsupport::monotonicNow();
    ASSERT_TRUE (recorder.start());
    sleepMs (2000);

    auto recorded = recorder.samples();
    const auto [onset, heardAt] = toneHeard (recorded);
    ASSERT_NE (onset, SinkRecorder::npos) << "the tone did not come back";

    // PulseAudio's null sink renders in 2 s blocks while nobody asks it for less, the first from
    // the server's start: no client of it is heard before that block ends, which the recorder's
    // first frame marks (parec alone waits as long).
    const auto sinkBack = pipeWire ? back : std::max (back, recorder.timeOfFrame (0));
    EXPECT_LE ((double) (heardAt - sinkBack) / (double) ms, 1000.0) << "back after the server, ms";
    EXPECT_TRUE (device->isConnected());
    EXPECT_NEAR (levelOver (recorded, recorded.size() - 22050, 22050), toneLevel, 0.01);
    EXPECT_LE (*std::max_element (recorded.begin(), recorded.end()), toneLevel * 1.01f);
    EXPECT_FALSE (tone.madeNonFinite());

    // Now at rest across a restart.
    OutputClock::instance().requestDrop();
    tone.setLevel (0.0f);
    device->setResting (true);
    recorder.stop();
    ASSERT_EQ (testsupport::soundServer ("--restart"), 0);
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

//==============================================================================
// What only the PulseAudio backend does (on PulseAudio and on pipewire-pulse alike): its loop's
// thread at rest, its buffer under load, its stream across a restart, a server that never answers.
namespace
{
    class PulseOutputTest : public OutputBackendTest
    {
    protected:
        /** The backend's thread: its main loop, named so. */
        static constexpr const char* loopThread = "pulse-output";

        /** The private server's socket and process (the pid file both servers write). */
        static juce::File runtimeFile (const char* name)
        {
            return juce::File (juce::SystemStats::getEnvironmentVariable ("XDG_RUNTIME_DIR", {})).getChildFile ("pulse").getChildFile (name);
        }

        /** The program's sink input as `pactl list sink-inputs` shows it, or empty while none. */
        static juce::String ownSinkInput()
        {
            const auto pid = juce::String ((int) getpid());

            for (const auto& block : juce::StringArray::fromTokens (testsupport::commandOutput ({ "pactl", "list", "sink-inputs" }), "#", {}))
                if (block.contains ("application.process.id = \"" + pid + "\""))
                    return block;

            return {};
        }

        static bool corked (const juce::String& input) { return input.contains ("Corked: yes"); }

        /** Sleeps of the loop's thread over the next `milliseconds`. */
        static juce::int64 loopSleepsOver (int milliseconds)
        {
            const auto before = testsupport::threadSleeps (loopThread);
            sleepMs (milliseconds);
            return testsupport::threadSleeps (loopThread) - before;
        }
    };
}

// At rest the stream is corked on the server and the loop's thread sleeps for good: nothing
// wakes it (no timing updates, no timer) until Play. Playing, it wakes for every block.
TEST_P (PulseOutputTest, AtRestTheLoopSleepsAndTheStreamIsCorked)
{
    // The recording keeps the sink rendering in small blocks, as a sound card's would.
    ASSERT_TRUE (recorder.start());

    if (! openAndStart())
        return;

    tone.setLevel (toneLevel);
    sleepMs (300);
    const auto playing = loopSleepsOver (1000);
    EXPECT_GE (playing, 20) << "the loop's thread, playing, slept " << playing << " times in 1 s";
    EXPECT_FALSE (corked (ownSinkInput()));

    tone.setLevel (0.0f);
    OutputClock::instance().requestDrop();
    device->setResting (true);
    sleepMs (500);
    const auto resting = loopSleepsOver (4000);
    EXPECT_LE (resting, 1) << "the loop's thread, at rest, woke " << resting << " times in 4 s";
    EXPECT_TRUE (corked (ownSinkInput())) << ownSinkInput();

    device->setResting (false);
    sleepMs (200);
    EXPECT_FALSE (corked (ownSinkInput())) << ownSinkInput();
}

// The buffer holds enough for the loop's thread to be late beside two busy loops, as a build
// keeps a machine busy: no gap in 8 s of tone.
TEST_P (PulseOutputTest, NoGapBesideTwoBusyLoops)
{
    ASSERT_TRUE (recorder.start());

    if (! openAndStart())
        return;

    juce::ChildProcess busy[2];

    for (auto& loop : busy)
        ASSERT_TRUE (loop.start (juce::StringArray { "sh", "-c", "while :; do :; done" }, 0));

    tone.setLevel (toneLevel);
    sleepMs (8500);

    for (auto& loop : busy)
        loop.kill();

    const auto recorded = recorder.samples();
    const auto [onset, heardAt] = toneHeard (recorded);
    ASSERT_NE (onset, SinkRecorder::npos) << "the tone was never heard";
    const auto body = onset + 2205;
    const auto end = std::min (recorded.size(), body + (size_t) (8.0 * SinkRecorder::rate));
    EXPECT_GT (end - body, (size_t) (7.5 * SinkRecorder::rate)) << "the recording is short";
    EXPECT_GT (quietestStretch (recorded, body, end), toneLevel * 0.6) << "a gap in the tone";
    EXPECT_NEAR (levelOver (recorded, body, end - body), toneLevel, 0.01);
}

// A new stream after a restart is the same stream: its title as last set, corked while the
// output rests, and playing once it wakes.
TEST_P (PulseOutputTest, TheStreamAfterARestartKeepsItsTitleAndItsRest)
{
    if (! openAndStart())
        return;

    const juce::String title (juce::CharPointer_UTF8 ("Apr\xc3\xa8s la pause"));
    device->setMediaName (title);
    tone.setLevel (0.0f);
    device->setResting (true);
    ASSERT_EQ (testsupport::soundServer ("--restart"), 0);

    auto input = ownSinkInput();

    for (int i = 0; i < 20 && input.isEmpty(); ++i)
    {
        sleepMs (100);
        input = ownSinkInput();
    }

    ASSERT_TRUE (input.isNotEmpty()) << "no stream 2 s after the server came back";
    EXPECT_TRUE (device->isConnected());
    EXPECT_TRUE (input.contains ("media.name = \"" + title + "\"")) << input;
    EXPECT_TRUE (input.containsIgnoreCase ("media.role = \"music\"")) << input;
    EXPECT_TRUE (corked (input)) << input;

    device->setResting (false);
    sleepMs (200);
    EXPECT_FALSE (corked (ownSinkInput())) << ownSinkInput();
}

// A server that takes the connection and never answers is given up on: open() fails within
// about a second, and holds nothing.
TEST_P (PulseOutputTest, OpenGivesUpOnAServerThatNeverAnswers)
{
    const auto socketPath = juce::File::createTempFile (".socket");
    testsupport::SilentServer silent (socketPath);
    ASSERT_TRUE (silent.isListening());

    setenv ("PULSE_SERVER", ("unix:" + socketPath.getFullPathName()).toRawUTF8(), 1);
    const auto started = testsupport::monotonicNow();
    const auto error = testsupport::openOutputOn (device, "PulseAudio");
    const auto took = testsupport::monotonicNow() - started;
    unsetenv ("PULSE_SERVER");

    EXPECT_TRUE (error.isNotEmpty());
    EXPECT_LT (took, 1500 * ms) << "open() took " << (double) took / (double) ms << " ms";
    EXPECT_FALSE (device->isOpen());
    EXPECT_EQ (testsupport::threadSleeps (loopThread), -1) << "the loop's thread outlived the failed open";
}

// The server goes away and, in its place, a socket that never answers: the output gives each try
// there up and goes on trying, so that its stream is back soon after the real server answers (a
// connection left waiting would wait for ever); and it closes at once whatever the server does.
TEST_P (PulseOutputTest, ComesBackPastAServerThatNeverAnswers)
{
    if (! openAndStart())
        return;

    tone.setLevel (toneLevel);
    sleepMs (300);
    ASSERT_EQ (testsupport::soundServer ("--stop"), 0);
    testsupport::SilentServer silent (runtimeFile ("native"));
    ASSERT_TRUE (silent.isListening());
    sleepMs (1500);
    EXPECT_FALSE (device->isConnected());

    silent.unlink();
    ASSERT_EQ (testsupport::soundServer (""), 0);
    const auto back = testsupport::monotonicNow();
    Nanos appeared = -1;

    for (int i = 0; i < 300 && appeared < 0; ++i)
    {
        if (ownSinkInput().isNotEmpty())
            appeared = testsupport::monotonicNow();
        else
            sleepMs (10);
    }

    ASSERT_GE (appeared, 0) << "no stream 3 s after the server came back";
    EXPECT_LE ((double) (appeared - back) / (double) ms, 1500.0) << "stream back after the server, ms";

    ASSERT_TRUE (recorder.start());
    sleepMs (1000);
    const auto recorded = recorder.samples();
    EXPECT_NEAR (levelOver (recorded, recorded.size() - 22050, 22050), toneLevel, 0.01) << "the tone did not come back";

    // A server that stops answering while the stream plays: close() does not wait for it.
    const auto pid = runtimeFile ("pid").loadFileAsString().trim().getIntValue();
    ASSERT_GT (pid, 0);
    ASSERT_EQ (kill (pid, SIGSTOP), 0);
    sleepMs (300);
    const auto closing = testsupport::monotonicNow();
    device->close();
    const auto took = testsupport::monotonicNow() - closing;
    kill (pid, SIGCONT);
    EXPECT_LT (took, 100 * ms) << "close() took " << (double) took / (double) ms << " ms";
}

INSTANTIATE_TEST_SUITE_P (PulseAudioOnly, PulseOutputTest, testing::Values ("PulseAudio"),
                          [] (const testing::TestParamInfo<const char*>& row) { return std::string (row.param); });
