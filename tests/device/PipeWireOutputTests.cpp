// The PipeWire backend against the PipeWire server scripts/with-desktop runs: what the server is
// told about the stream, the thread it renders on, its rest, a server that is absent, mute or
// restarted, and drops taken at any point of the graph's cycle.

#include "device/OutputDevice.h"
#include "device/OutputOpening.h"
#include "device/PipeWireOutput.h"
#include "device/RealtimeCallback.h"
#include "support/AllocationCounter.h"
#include "support/SinkRecorder.h"
#include "support/TestSupport.h"
#include "timing/OutputClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <random>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace
{
    using testsupport::SinkRecorder;
    using Nanos = SinkRecorder::Nanos;

    constexpr Nanos ms = 1000000;
    constexpr float level = 0.5f;
    constexpr double frequency = 1000.0;

    void sleepMs (int milliseconds)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (milliseconds));
    }

    double millisecondsBetween (Nanos from, Nanos to)
    {
        return (double) (to - from) / (double) ms;
    }

    /** A 1 kHz sine (JUCE's tone generator) at the level set, that notes, on the thread that
        renders it, its scheduling, the largest block asked for, and what that thread allocates
        between two of its calls. */
    class Probe : public juce::AudioIODeviceCallback
    {
    public:
        Probe()
        {
            tone.setFrequency (frequency);
            tone.prepareToPlay (1024, 44100.0);
        }

        void setLevel (float newLevel) { gain = newLevel; }
        int getCalls() const { return calls.load(); }
        int getLargestBlock() const { return largestBlock.load(); }
        int getPolicy() const { return policy.load(); }
        int getPriority() const { return priority.load(); }
        int getThreadId() const { return threadId.load(); }

        /** The running frame (on the output's clock) at which the tone last began, or -1. */
        std::int64_t getToneStart() const { return toneStart.load(); }

        /** Counts what the rendering thread allocates from its next call for `callsToCount` calls. */
        void countAllocationsOver (int callsToCount)
        {
            allocations = -1;
            countUntil = calls.load() + 1 + callsToCount;
            countFrom = calls.load() + 1;
        }

        /** The allocations counted, or -1 while still counting. */
        int getAllocations() const { return allocations.load(); }

        void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs, int numSamples,
                                               const juce::AudioIODeviceCallbackContext&) override
        {
            const auto call = calls.load() + 1;

            if (call == 1)
            {
                sched_param param {};
                int current = SCHED_OTHER;
                pthread_getschedparam (pthread_self(), &current, &param);
                policy = current & ~SCHED_RESET_ON_FORK;
                priority = param.sched_priority;
                threadId = (int) gettid();
            }

            if (call == countFrom.load())
                counter.emplace();

            const auto now = gain.load();

            if (now > 0.0f && previous == 0.0f)
                toneStart = OutputClock::currentFirstFrame();

            previous = now;
            tone.setAmplitude (now);
            juce::AudioBuffer<float> buffer (outputs, numOutputs, numSamples); // refers to them: no allocation
            tone.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, numSamples));
            largestBlock = std::max (largestBlock.load(), numSamples);

            if (call == countUntil.load() && counter.has_value())
            {
                allocations = counter->count();
                counter.reset();
            }

            calls = call;
        }

        void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}

    private:
        juce::ToneGeneratorAudioSource tone;
        std::atomic<float> gain { 0.0f };
        float previous = 0.0f;
        std::atomic<int> calls { 0 }, largestBlock { 0 }, policy { -1 }, priority { -1 }, threadId { 0 };
        std::atomic<int> countFrom { -1 }, countUntil { -1 }, allocations { -1 };
        std::optional<ScopedAllocationCount> counter;
        std::atomic<std::int64_t> toneStart { -1 };
    };

    juce::File runtimeDir()
    {
        return juce::File (juce::SystemStats::getEnvironmentVariable ("XDG_RUNTIME_DIR", {}));
    }

    /** Whether PipeWire's socket takes a connection now. */
    bool serverAnswers()
    {
        const auto path = runtimeDir().getChildFile ("pipewire-0").getFullPathName();
        const auto fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        path.copyToUTF8 (address.sun_path, sizeof (address.sun_path));
        const auto connected = ::connect (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0;
        ::close (fd);
        return connected;
    }

    /** The server's node named `nodeName`, from pw-dump: its info, or void if there is none. */
    juce::var nodeInfo (const juce::String& nodeName)
    {
        const auto dump = juce::JSON::parse (testsupport::commandOutput ({ "pw-dump" }));

        if (auto* objects = dump.getArray())
            for (const auto& object : *objects)
                if (object["type"].toString() == "PipeWire:Interface:Node" && object["info"]["props"]["node.name"].toString() == nodeName)
                    return object["info"];

        return {};
    }

    /** Its properties; empty if there is no such node. */
    juce::NamedValueSet nodeProperties (const juce::String& nodeName)
    {
        const auto info = nodeInfo (nodeName);

        if (auto* props = info["props"].getDynamicObject())
            return props->getProperties();

        return {};
    }

    /** The null sink's state as PipeWire has it: "suspended", "idle", "running"... */
    juce::String sinkState()
    {
        return nodeInfo ("capture")["state"].toString();
    }

    /** The backend's loop thread; its data thread is PipeWire's, named after the process. */
    const juce::String loopThread { "PipeWire output" };

    /** This process's threads named `name`, or of the kernel id `id`. */
    juce::Array<juce::File> threads (const juce::String& name, int id = 0)
    {
        juce::Array<juce::File> found;

        for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
            if (task.getFileName().getIntValue() == id || task.getChildFile ("comm").loadFileAsString().trim() == name)
                found.add (task);

        return found;
    }

    /** Voluntary and involuntary switches of those threads, summed. */
    juce::int64 switchesOf (const juce::Array<juce::File>& tasks)
    {
        juce::int64 total = 0;

        for (const auto& task : tasks)
            for (const auto& line : juce::StringArray::fromLines (task.getChildFile ("status").loadFileAsString()))
                if (line.contains ("ctxt_switches:"))
                    total += line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();

        return total;
    }

    /** The tone's level over the quietest 5 ms stretch of `recorded` from `from` on: a gap shows as a dip. */
    double quietestStretch (const std::vector<float>& recorded, size_t from)
    {
        auto quietest = 1.0;

        for (auto start = from; start + 220 <= recorded.size(); start += 110)
            quietest = std::min (quietest, testsupport::toneAmplitude (recorded.data() + start, 220, frequency, SinkRecorder::rate));

        return quietest;
    }

    class PipeWireOutputTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            if (! testsupport::usesThePrivateSoundServer())
                GTEST_SKIP() << "needs the private sound server of scripts/with-desktop";

            if (! testsupport::commandOutput ({ "pactl", "info" }).contains ("PipeWire"))
                GTEST_SKIP() << "needs a PipeWire server";
        }

        void TearDown() override
        {
            recorder.stop();

            if (device != nullptr)
                device->close();

            testsupport::keepTheSoundServerRunning();
        }

        /** Opens the device on PipeWire alone, playing `callback`; false if it did not open. */
        bool open (juce::AudioIODeviceCallback& callback)
        {
            const auto error = testsupport::openOutputOn (device, "pipewire");
            EXPECT_TRUE (error.isEmpty()) << error;
            EXPECT_EQ (device->getBackendName(), "PipeWire");

            if (error.isNotEmpty())
                return false;

            device->start (&callback);
            return true;
        }

        /** Where the tone first sounds at or after `from` in what was recorded, and when. */
        std::pair<size_t, Nanos> toneHeard (const std::vector<float>& recorded, size_t from = 0) const
        {
            const auto index = SinkRecorder::firstAbove (recorded, level * 0.5f, from);
            return { index, index == SinkRecorder::npos ? -1 : recorder.timeOfFrame (index) };
        }

        /** The first recorded frame heard at or after t (the frames' times only grow). */
        size_t frameAt (const std::vector<float>& recorded, Nanos t) const
        {
            size_t low = 0, high = recorded.size();

            while (low < high)
            {
                const auto middle = low + (high - low) / 2;

                if (recorder.timeOfFrame (middle) < t)
                    low = middle + 1;
                else
                    high = middle;
            }

            return low;
        }

        Probe probe;
        RealtimeCallback numbered { probe };
        std::unique_ptr<OutputDevice> device;
        SinkRecorder recorder;
    };
}

// Mixers and the session manager read the node's properties: the program, its icon and id, the
// music role, the playing title (changed live, whatever its characters), and the latency asked for.
TEST_F (PipeWireOutputTest, TellsTheServerWhatTheStreamIs)
{
    ASSERT_TRUE (open (probe));
    sleepMs (200);

    const auto props = nodeProperties ("Ardavel");
    ASSERT_FALSE (props.isEmpty()) << "no node named Ardavel";
    EXPECT_EQ (props["media.class"].toString(), "Stream/Output/Audio");
    EXPECT_EQ (props["media.type"].toString(), "Audio");
    EXPECT_EQ (props["media.category"].toString(), "Playback");
    EXPECT_EQ (props["media.role"].toString(), "Music");
    EXPECT_EQ (props["application.name"].toString(), "Ardavel");
    EXPECT_EQ (props["application.id"].toString(), "org.ardavel.Ardavel");
    EXPECT_EQ (props["application.icon-name"].toString(), "org.ardavel.Ardavel"); // pipewire-pulse shows it as icon_name
    EXPECT_EQ (props["node.latency"].toString(), "512/44100");
    EXPECT_EQ (props["media.name"].toString(), "Ardavel");

    for (const auto* title : { "Première écoute", "A \"quoted\" \\ title", "日本語のタイトル", "Ardavel" })
    {
        SCOPED_TRACE (title);
        const juce::String name { juce::CharPointer_UTF8 (title) };
        device->setMediaName (name);

        auto shown = false;

        for (int i = 0; i < 40 && ! shown; ++i)
        {
            sleepMs (25);
            shown = nodeProperties ("Ardavel")["media.name"].toString() == name;
        }

        EXPECT_TRUE (shown) << "media.name is " << nodeProperties ("Ardavel")["media.name"].toString();
    }
}

// The blocks are made on PipeWire's data thread, which module-rt made real time, one quantum at a
// time, and nothing on that thread allocates while it plays.
TEST_F (PipeWireOutputTest, RendersOnARealTimeThreadThatAllocatesNothing)
{
    ASSERT_TRUE (open (probe));
    probe.setLevel (level);

    ASSERT_TRUE (testsupport::runUntil ([this] { return probe.getCalls() > 50; }, 3000));
    EXPECT_TRUE (probe.getPolicy() == SCHED_FIFO || probe.getPolicy() == SCHED_RR) << "policy " << probe.getPolicy();
    EXPECT_GT (probe.getPriority(), RealtimeCallback::priority) << "PipeWire's own priority, not the device's fallback";
    std::cout << "[ measure  ] blocks of up to " << probe.getLargestBlock() << " frames" << std::endl;
    EXPECT_LE (probe.getLargestBlock(), PipeWireOutput::latencyFramesFor (44100.0)) << "the node latency asked for was not taken";

    if (ScopedAllocationCount::isAvailable())
    {
        probe.countAllocationsOver (200);
        ASSERT_TRUE (testsupport::runUntil ([this] { return probe.getAllocations() >= 0; }, 5000));
        EXPECT_EQ (probe.getAllocations(), 0);
    }
}

// At rest nothing is rendered and the backend's threads sleep; the sink suspends; waking renders
// again at once, on the same stream.
TEST_F (PipeWireOutputTest, RestsWithoutWakingUp)
{
    ASSERT_TRUE (open (probe));
    probe.setLevel (level);
    sleepMs (500);
    const auto backend = threads (loopThread, probe.getThreadId());
    ASSERT_EQ (backend.size(), 2) << "the loop's thread and the data thread";
    const auto switchesPlaying = switchesOf (backend);
    sleepMs (1000);
    std::cout << "[ measure  ] playing: " << switchesOf (backend) - switchesPlaying << " switches/s" << std::endl;

    device->setResting (true);
    sleepMs (300);
    const auto callsAtRest = probe.getCalls();
    const auto switchesAtRest = switchesOf (backend);
    sleepMs (3000);

    const auto resting = switchesOf (backend) - switchesAtRest;
    std::cout << "[ measure  ] resting: " << resting << " switches in 3 s" << std::endl;
    EXPECT_EQ (probe.getCalls(), callsAtRest) << "rendered while resting";
    EXPECT_LE (resting, 3) << "wake-ups in 3 s of rest";
    EXPECT_EQ (sinkState(), "suspended");

    const auto nodeId = nodeProperties ("Ardavel")["object.id"].toString();
    device->setResting (false);
    EXPECT_TRUE (testsupport::runUntil ([this, callsAtRest] { return probe.getCalls() > callsAtRest + 10; }, 500));
    EXPECT_EQ (nodeProperties ("Ardavel")["object.id"].toString(), nodeId) << "a new stream";
}

// A rest drops what the stream held: after waking, nothing made before the rest is heard, and the
// tone stops within a cycle of the rest.
TEST_F (PipeWireOutputTest, WakesWithNothingFromBeforeItsRest)
{
    ASSERT_TRUE (recorder.start());
    ASSERT_TRUE (open (numbered));
    probe.setLevel (level);
    sleepMs (500);

    const auto restAt = testsupport::monotonicNow();
    device->setResting (true);
    sleepMs (300);
    probe.setLevel (0.0f);
    const auto wakeAt = testsupport::monotonicNow();
    device->setResting (false);
    sleepMs (300);

    const auto recorded = recorder.samples();
    const auto lastLoud = SinkRecorder::lastAbove (recorded, level * 0.02f, recorded.size());
    ASSERT_NE (lastLoud, SinkRecorder::npos) << "the tone was never heard";
    EXPECT_LT (millisecondsBetween (restAt, recorder.timeOfFrame (lastLoud)), 40.0) << "heard after the rest began, ms";
    EXPECT_LT (recorder.timeOfFrame (lastLoud), wakeAt) << "heard after waking";
}

// The session manager or a user destroys the stream's node: a new stream plays by itself.
TEST_F (PipeWireOutputTest, ComesBackWhenItsNodeIsDestroyed)
{
    ASSERT_TRUE (open (numbered));
    probe.setLevel (level);
    sleepMs (300);

    const auto node = nodeProperties ("Ardavel")["object.id"].toString();
    ASSERT_TRUE (node.isNotEmpty());
    testsupport::commandOutput ({ "pw-cli", "destroy", node });
    const auto destroyedAt = testsupport::monotonicNow();
    ASSERT_TRUE (recorder.start());
    sleepMs (1500);

    const auto [onset, heardAt] = toneHeard (recorder.samples());
    ASSERT_NE (onset, SinkRecorder::npos) << "no tone after the node was destroyed";
    std::cout << "[ measure  ] tone back " << millisecondsBetween (destroyedAt, heardAt) << " ms after the node was destroyed" << std::endl;
    EXPECT_LE (millisecondsBetween (destroyedAt, heardAt), 1000.0);
    EXPECT_TRUE (device->isConnected());
    EXPECT_NE (nodeProperties ("Ardavel")["object.id"].toString(), node);
}

// With no server, or one that takes the connection and never answers, open gives up within about a
// second and holds nothing; with the running one it opens at once.
TEST_F (PipeWireOutputTest, GivesUpOnAServerThatIsNotThere)
{
    enum class Remote
    {
        absent,
        mute,
        running
    };

    struct Case
    {
        const char* name;
        Remote remote;
        double mostMs;
    };

    for (const auto& row : { Case { "absent", Remote::absent, 100.0 }, Case { "mute", Remote::mute, 1500.0 }, Case { "running", Remote::running, 500.0 } })
    {
        SCOPED_TRACE (row.name);
        const auto path = runtimeDir().getChildFile (juce::String ("ardavel-") + row.name + "-0").getFullPathName();
        auto fd = -1;

        if (row.remote == Remote::mute)
        {
            fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            path.copyToUTF8 (address.sun_path, sizeof (address.sun_path));
            ASSERT_EQ (::bind (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)), 0);
            ASSERT_EQ (::listen (fd, 4), 0);
        }

        if (row.remote != Remote::running)
            setenv ("PIPEWIRE_REMOTE", path.toRawUTF8(), 1);

        OutputRenderer renderer (OutputClock::instance());
        renderer.prepare (2, 1024);
        PipeWireOutput output (renderer);
        const auto started = testsupport::monotonicNow();
        const auto error = output.open ({}, {});
        const auto took = millisecondsBetween (started, testsupport::monotonicNow());
        unsetenv ("PIPEWIRE_REMOTE");

        EXPECT_LT (took, row.mostMs) << error;
        EXPECT_EQ (error.isEmpty(), row.remote == Remote::running) << error;
        EXPECT_EQ (output.isConnected(), row.remote == Remote::running);
        output.close();
        EXPECT_TRUE (threads (loopThread).isEmpty()) << "a thread left after close or a failed open";

        if (fd >= 0)
        {
            ::close (fd);
            ::unlink (path.toRawUTF8());
        }
    }
}

// The server goes away and stays away for a while: the output says so, retries by itself, and the
// tone is back within a second of the server's socket answering again; close then or while the
// server is away returns at once.
TEST_F (PipeWireOutputTest, ComesBackByItselfWhileTheServerIsAway)
{
    ASSERT_TRUE (open (numbered));
    probe.setLevel (level);
    sleepMs (500);
    ASSERT_TRUE (device->isConnected());

    ASSERT_EQ (testsupport::soundServer ("--stop"), 0);
    EXPECT_TRUE (testsupport::runUntil ([this] { return ! device->isConnected(); }, 500)) << "the output did not notice";
    sleepMs (1000);

    // The server is started on another thread, so that its socket's first answer is seen here.
    std::thread starter ([] { testsupport::soundServer ({}); });
    auto answered = testsupport::monotonicNow();

    for (auto deadline = answered + 10000 * ms; testsupport::monotonicNow() < deadline; std::this_thread::sleep_for (std::chrono::microseconds (500)))
    {
        if (serverAnswers())
        {
            answered = testsupport::monotonicNow();
            break;
        }
    }

    starter.join();
    ASSERT_TRUE (recorder.start());
    sleepMs (1500);

    const auto recorded = recorder.samples();
    const auto [onset, heardAt] = toneHeard (recorded);
    ASSERT_NE (onset, SinkRecorder::npos) << "the tone did not come back";
    const auto back = millisecondsBetween (answered, heardAt);
    std::cout << "[ measure  ] tone back " << back << " ms after the server's socket answered" << std::endl;
    EXPECT_LE (back, 1000.0);
    EXPECT_TRUE (device->isConnected());
    EXPECT_TRUE (std::all_of (recorded.begin(), recorded.end(), [] (float x) { return std::isfinite (x) && std::abs (x) <= level * 1.01f; }))
        << "something loud or not finite";

    // Away again, and closed while it is.
    recorder.stop();
    ASSERT_EQ (testsupport::soundServer ("--stop"), 0);
    sleepMs (300);
    const auto closing = testsupport::monotonicNow();
    device->close();
    EXPECT_LT (millisecondsBetween (closing, testsupport::monotonicNow()), 100.0) << "close waited on the server";
    EXPECT_TRUE (threads (loopThread, probe.getThreadId()).isEmpty()) << "a thread left after close";
}

// Resting across a restart: the new stream rests too, with the title given while the server was
// away, renders nothing and lets the sink suspend; Play on it is heard at once.
TEST_F (PipeWireOutputTest, KeepsItsRestAndTitleAcrossARestart)
{
    ASSERT_TRUE (open (numbered));
    probe.setLevel (level);
    sleepMs (300);
    OutputClock::instance().requestDrop();
    probe.setLevel (0.0f);
    device->setResting (true);

    ASSERT_EQ (testsupport::soundServer ("--stop"), 0);
    const auto title = juce::String (juce::CharPointer_UTF8 ("Named while away — ø"));
    device->setMediaName (title);
    ASSERT_EQ (testsupport::soundServer ({}), 0);

    const auto callsAtRest = probe.getCalls();
    ASSERT_TRUE (testsupport::runUntil ([this] { return device->isConnected(); }, 1000));
    EXPECT_TRUE (testsupport::runUntil ([] { return sinkState() == "suspended"; }, 3000)) << "the sink is " << sinkState();
    EXPECT_EQ (nodeProperties ("Ardavel")["media.name"].toString(), title);
    EXPECT_EQ (probe.getCalls(), callsAtRest) << "rendered while resting";

    ASSERT_TRUE (recorder.start());
    const auto playAt = testsupport::monotonicNow();
    OutputClock::instance().requestDrop();
    probe.setLevel (level);
    device->setResting (false);
    sleepMs (500);

    const auto [onset, heardAt] = toneHeard (recorder.samples());
    ASSERT_NE (onset, SinkRecorder::npos) << "Play after the restart was never heard";
    EXPECT_LE (millisecondsBetween (playAt, heardAt), 50.0);
}

// A drop asked for anywhere in the graph's cycle is taken by the next cycle: Stop is silent and
// Play heard within two quanta, at 40 random points of the cycle; the clock says when each tone is
// heard to within a few milliseconds.
TEST_F (PipeWireOutputTest, DropsAreTakenByTheNextCycle)
{
    ASSERT_TRUE (recorder.start());
    ASSERT_TRUE (open (numbered));
    sleepMs (300);

    auto& clock = OutputClock::instance();
    std::mt19937 random (20270103);
    std::uniform_int_distribution<int> offsetUs (0, 11610);
    std::vector<double> stops, plays, clockErrors, playsByClock;

    for (int round = 0; round < 40; ++round)
    {
        std::this_thread::sleep_for (std::chrono::microseconds (offsetUs (random)));
        const auto playAt = testsupport::monotonicNow();
        clock.requestDrop();
        probe.setLevel (level);
        sleepMs (120);

        std::this_thread::sleep_for (std::chrono::microseconds (offsetUs (random)));
        const auto stopAt = testsupport::monotonicNow();
        clock.requestDrop();
        probe.setLevel (0.0f);
        sleepMs (120);

        const auto recorded = recorder.samples();
        const auto playFrame = frameAt (recorded, playAt), stopFrame = frameAt (recorded, stopAt);
        const auto [onset, heardAt] = toneHeard (recorded, playFrame);
        ASSERT_NE (onset, SinkRecorder::npos) << "round " << round << ": Play never heard";
        plays.push_back (millisecondsBetween (playAt, heardAt));

        const auto lastLoud = SinkRecorder::lastAbove (recorded, level * 0.1f, frameAt (recorded, stopAt + 110 * ms));
        ASSERT_NE (lastLoud, SinkRecorder::npos);
        ASSERT_GE (lastLoud, stopFrame > 0 ? stopFrame - 1 : 0) << "round " << round << ": the tone stopped before Stop";
        stops.push_back (millisecondsBetween (stopAt, recorder.timeOfFrame (lastLoud)));

        for (auto t = heardAt - 200 * ms; t < heardAt + 200 * ms; t += ms / 4)
        {
            if (clock.isFrameHeard (probe.getToneStart(), t) == OutputClock::Heard::yes)
            {
                clockErrors.push_back (millisecondsBetween (heardAt, t));
                playsByClock.push_back (millisecondsBetween (playAt, t));
                break;
            }
        }
    }

    const auto describe = [] (std::vector<double> values) {
        std::sort (values.begin(), values.end());
        return juce::String (values.front(), 1) + " / " + juce::String (values[values.size() / 2], 1) + " / " + juce::String (values.back(), 1);
    };

    std::cout << "[ measure  ] min / median / max ms: Stop " << describe (stops) << ", Play " << describe (plays)
              << ", clock against the sink " << describe (clockErrors) << ", Play by the clock " << describe (playsByClock) << std::endl;

    EXPECT_LE (*std::max_element (stops.begin(), stops.end()), 40.0);
    EXPECT_LE (*std::max_element (plays.begin(), plays.end()), 50.0);
    ASSERT_EQ (clockErrors.size(), plays.size()) << "the clock never said a tone was heard";
    EXPECT_LE (std::abs (*std::min_element (clockErrors.begin(), clockErrors.end())), 10.0);
    EXPECT_LE (std::abs (*std::max_element (clockErrors.begin(), clockErrors.end())), 10.0);
}

// Beside two busy loops, each a process of its own, the tone plays with no gap. (With one on every
// core of a virtual machine, the host now and then holds back the core the data thread is on.)
TEST_F (PipeWireOutputTest, NoGapBesideTwoBusyLoops)
{
    ASSERT_TRUE (open (numbered));
    probe.setLevel (level);

    juce::OwnedArray<juce::ChildProcess> loops;

    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE (loops.add (new juce::ChildProcess())->start (juce::StringArray { "sh", "-c", "while :; do :; done" }, 0));

    sleepMs (300);
    const auto recording = recorder.start();
    sleepMs (5000);

    for (auto* loop : loops)
        loop->kill();

    ASSERT_TRUE (recording);
    const auto recorded = recorder.samples();
    ASSERT_GT (recorded.size(), (size_t) 44100 * 4);

    EXPECT_GT (quietestStretch (recorded, 2205), level * 0.6) << "a gap in the tone";
}

// Relaxed (nobody can see what the displays show), the stream asks for a four times longer
// quantum, at once and on the stream made after a restart; asked to be quick again, it asks for
// the short one again. Playing on across each change, with no gap.
TEST_F (PipeWireOutputTest, ALongerQuantumWhileRelaxedHoldsAcrossARestart)
{
    ASSERT_TRUE (open (numbered));
    probe.setLevel (level);
    const auto latency = [] { return nodeProperties ("Ardavel")["node.latency"].toString(); };
    EXPECT_EQ (latency(), "512/44100");

    device->setRelaxed (true);
    EXPECT_TRUE (testsupport::runUntil ([&] { return latency() == "2048/44100"; }, 1000)) << "node.latency is " << latency();

    ASSERT_EQ (testsupport::soundServer ("--restart"), 0);
    ASSERT_TRUE (testsupport::runUntil ([this] { return device->isConnected(); }, 1000));
    EXPECT_TRUE (testsupport::runUntil ([&] { return latency() == "2048/44100"; }, 1000)) << "after the restart node.latency is " << latency();

    ASSERT_TRUE (recorder.start());
    sleepMs (500);
    device->setRelaxed (false);
    EXPECT_TRUE (testsupport::runUntil ([&] { return latency() == "512/44100"; }, 1000)) << "node.latency is " << latency();
    sleepMs (500);

    const auto recorded = recorder.samples();
    const auto [onset, heardAt] = toneHeard (recorded);
    ASSERT_NE (onset, SinkRecorder::npos) << "the tone was not heard after the restart";
    EXPECT_GT (quietestStretch (recorded, onset + 441), level * 0.6) << "a gap as the quantum shortened";
}
