#include "device/RealtimeKit.h"
#include "support/TestSupport.h"
#include "framework/JuceWorkaround.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <linux/capability.h>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// RealtimeKit against a stand-in RTKit (tests/e2e/rtkit_standin.py) on a private bus given as the
// system bus. The stand-in runs as root and promotes the thread itself, as RTKit does; the
// process asking has had its own rights taken away, as a desktop user's has none.
namespace
{
    constexpr int askedPriority = 4;
    const rlim_t unlimited = RLIM_INFINITY;

    int uniqueNumber()
    {
        static int count = 0;
        return ++count;
    }

    // A program the test starts, its standard output read line by line; killed at the end.
    class Program
    {
    public:
        explicit Program (std::vector<std::string> args, bool quiet = false)
        {
            int out[2];

            if (pipe2 (out, O_CLOEXEC) != 0)
                return;

            pid = fork();

            if (pid == 0)
            {
                dup2 (out[1], STDOUT_FILENO);

                if (quiet)
                    dup2 (open ("/dev/null", O_WRONLY | O_CLOEXEC), STDERR_FILENO);

                std::vector<char*> argv;

                for (auto& arg : args)
                    argv.push_back (arg.data());

                argv.push_back (nullptr);
                execvp (argv[0], argv.data());
                _exit (127);
            }

            close (out[1]);
            output = out[0];
        }

        ~Program()
        {
            if (pid > 0)
            {
                kill (pid, SIGKILL);
                waitpid (pid, nullptr, 0);
            }

            if (output >= 0)
                close (output);
        }

        /** The next line it prints; empty when none comes in time. */
        std::string readLine (int timeoutMs)
        {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
            std::string line;

            for (;;)
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (end - std::chrono::steady_clock::now()).count();
                pollfd readable { output, POLLIN, 0 };
                char c = 0;

                if (left <= 0 || poll (&readable, 1, (int) left) <= 0 || read (output, &c, 1) != 1)
                    return {};

                if (c == '\n')
                    return line;

                line += c;
            }
        }

        /** Stops or continues it, as a process that hangs. */
        void setStopped (bool shouldStop) { kill (pid, shouldStop ? SIGSTOP : SIGCONT); }

    private:
        pid_t pid = -1;
        int output = -1;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Program)
    };

    // A private message bus, standing for the system bus.
    class PrivateBus
    {
    public:
        PrivateBus()
            : socket (testsupport::scratchDir().getChildFile ("system-bus-" + juce::String (uniqueNumber()))),
              daemon ({ "dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=unix:path=" + socket.getFullPathName().toStdString() },
                      true),
              address (daemon.readLine (5000))
        {
        }

        // Killed, the daemon leaves its socket behind. JUCE 7.0.5 workaround: File::isDirectory
        // tests S_IFDIR as a bit, which a socket's mode (S_IFSOCK) has, so File::deleteFile
        // tries rmdir on it and fails; unlink takes it.
        ARDAVEL_JUCE_WORKAROUND ("that File::isDirectory still takes a socket for a folder");
        ~PrivateBus() { unlink (socket.getFullPathName().toRawUTF8()); }

        const juce::File socket;
        Program daemon;
        const std::string address;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PrivateBus)
    };

    // The stand-in RTKit on a bus, with its options (see the script), and the calls it logged.
    class StandIn
    {
    public:
        StandIn (const PrivateBus& bus, const std::vector<std::string>& options)
            : log (testsupport::scratchDir().getChildFile ("rtkit-" + juce::String (uniqueNumber()) + ".log")),
              program (arguments (bus, log, options)),
              ready (program.readLine (10000) == "ready")
        {
        }

        bool isReady() const { return ready; }

        juce::StringArray calls() const
        {
            juce::StringArray lines;
            log.readLines (lines);
            lines.removeEmptyStrings();
            return lines;
        }

    private:
        static std::vector<std::string> arguments (const PrivateBus& bus, const juce::File& log, const std::vector<std::string>& options)
        {
            std::vector<std::string> args { "env", "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address, "/usr/bin/python3",
                                            ARDAVEL_SOURCE_DIR "/tests/e2e/rtkit_standin.py", log.getFullPathName().toStdString() };
            args.insert (args.end(), options.begin(), options.end());
            return args;
        }

        const juce::File log;
        Program program;
        const bool ready;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StandIn)
    };

    // Runs the checks in a child process of their own, which may give up rights and lower limits
    // for good; the test fails if a check there failed (reported where it failed).
    int failedChecks()
    {
        const auto* result = testing::UnitTest::GetInstance()->current_test_info()->result();
        int failed = 0;

        for (int i = 0; i < result->total_part_count(); ++i)
            failed += result->GetTestPartResult (i).failed() ? 1 : 0;

        return failed;
    }

    void inChildProcess (const std::function<void()>& checks)
    {
        const auto failedBefore = failedChecks();
        std::fflush (stdout);
        std::fflush (stderr);
        const auto child = fork();
        ASSERT_GE (child, 0);

        if (child == 0)
        {
            checks();
            std::fflush (stdout);
            std::fflush (stderr);
            _exit (failedChecks() > failedBefore ? 1 : 0);
        }

        int status = 0;
        ASSERT_EQ (child, waitpid (child, &status, 0));
        EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "the checks in the child process failed (above); wait status " << status;
    }

    void useSystemBus (const std::string& address)
    {
        setenv ("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }

    // What a desktop user's process has: neither CAP_SYS_NICE nor any real-time priority in its
    // RLIMIT_RTPRIO. Capabilities belong to a thread: threads started after this inherit the loss.
    void giveUpRealtimeRights()
    {
        __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
        ASSERT_EQ (0, syscall (SYS_capget, &header, data));

        const auto niceBit = (juce::uint32) 1 << CAP_SYS_NICE;
        data[0].effective &= ~niceBit;
        data[0].permitted &= ~niceBit;
        data[0].inheritable &= ~niceBit;
        ASSERT_EQ (0, syscall (SYS_capset, &header, data));

        const rlimit none { 0, 0 };
        ASSERT_EQ (0, setrlimit (RLIMIT_RTPRIO, &none));

        sched_param param {};
        param.sched_priority = 1;
        ASSERT_NE (0, sched_setscheduler (0, SCHED_FIFO, &param)) << "the process may still make itself real-time";
    }

    // A thread that sleeps until it is let go, as an audio thread waits between blocks.
    class SleepingThread
    {
    public:
        SleepingThread()
            : thread ([this] { run(); })
        {
            std::unique_lock<std::mutex> lock (mutex);
            changed.wait (lock, [this] { return id != 0; });
        }

        ~SleepingThread()
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                done = true;
            }

            changed.notify_all();
            thread.join();
        }

        int getId() const { return id; }

    private:
        void run()
        {
            std::unique_lock<std::mutex> lock (mutex);
            id = (int) gettid();
            changed.notify_all();
            changed.wait (lock, [this] { return done; });
        }

        std::mutex mutex;
        std::condition_variable changed;
        int id = 0;
        bool done = false;
        std::thread thread;
    };

    // The kernel's word on a thread of this process, from /proc, not through the calls RealtimeKit makes.
    struct Scheduling
    {
        int policy = -1, priority = -1;

        bool operator== (const Scheduling& other) const { return policy == other.policy && priority == other.priority; }
    };

    std::ostream& operator<< (std::ostream& stream, const Scheduling& s)
    {
        const char* const names[] = { "SCHED_OTHER", "SCHED_FIFO", "SCHED_RR", "SCHED_BATCH", "?", "SCHED_IDLE" };
        return stream << (s.policy >= 0 && s.policy <= 5 ? names[s.policy] : "?") << " at " << s.priority;
    }

    Scheduling schedulingOf (int threadId)
    {
        // After the name in brackets (which may hold anything) come the fields from the third, the
        // state; the 40th is the real-time priority, the 41st the policy.
        const auto stat = juce::File ("/proc/self/task/" + juce::String (threadId) + "/stat").loadFileAsString();
        const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", "");

        if (fields.size() < 41 - 2)
            return {};

        return { fields[41 - 3].getIntValue(), fields[40 - 3].getIntValue() };
    }

    rlimit runTimeLimit()
    {
        rlimit limit {};
        getrlimit (RLIMIT_RTTIME, &limit);
        return limit;
    }

    class RealtimeKitTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            // The stand-in promotes another process's thread, as RTKit does: that takes root.
            if (geteuid() != 0)
                GTEST_SKIP() << "the stand-in RTKit must run as root";
        }

        // The stand-in's one call for this thread of this process, or an empty string.
        static juce::String callFor (const StandIn& standIn, int threadId, int priority)
        {
            const auto calls = standIn.calls();
            const auto expected = "MakeThreadRealtime pid=" + juce::String (getpid()) + " thread=" + juce::String (threadId)
                                  + " priority=" + juce::String (priority) + " ";
            return calls.size() == 1 && calls[0].startsWith (expected) ? calls[0] : juce::String();
        }
    };

    struct GrantCase
    {
        const char* name;
        std::vector<std::string> standInOptions;
        rlimit runTimeBefore;
        int expectedPriority;
        rlimit expectedRunTime;
    };
}

// A process that may not make its own threads real-time asks RTKit, within what RTKit allows:
// its priority capped to RTKit's most, and the run-time limit RTKit demands set (soft and hard),
// or kept where the process already had a lower one.
TEST_F (RealtimeKitTest, WithoutRightsRealtimeKitMakesTheThreadRealtime)
{
    const std::vector<GrantCase> cases {
        { "RTKit's defaults", {}, { unlimited, unlimited }, askedPriority, { 200000, 200000 } },
        { "priority capped to RTKit's most", { "--max-priority", "2" }, { unlimited, unlimited }, 2, { 200000, 200000 } },
        { "RTKit's own run-time most", { "--rttime-max", "100000" }, { unlimited, unlimited }, askedPriority, { 100000, 100000 } },
        { "a lower run-time limit kept", {}, { 50000, 50000 }, askedPriority, { 50000, 50000 } },
        { "a lower soft limit kept", {}, { 50000, unlimited }, askedPriority, { 50000, 200000 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PrivateBus bus;
        StandIn standIn (bus, c.standInOptions);
        ASSERT_TRUE (standIn.isReady());

        inChildProcess ([&] {
            useSystemBus (bus.address);
            giveUpRealtimeRights();
            ASSERT_EQ (0, setrlimit (RLIMIT_RTTIME, &c.runTimeBefore));
            SleepingThread thread;

            EXPECT_TRUE (RealtimeKit::makeRealtime (thread.getId(), askedPriority));
            EXPECT_EQ ((Scheduling { SCHED_RR, c.expectedPriority }), schedulingOf (thread.getId()));

            const auto call = callFor (standIn, thread.getId(), c.expectedPriority);
            EXPECT_TRUE (call.endsWith (" granted")) << "the stand-in logged: " << standIn.calls().joinIntoString (" | ");

            const auto limit = runTimeLimit();
            EXPECT_EQ (c.expectedRunTime.rlim_cur, limit.rlim_cur);
            EXPECT_EQ (c.expectedRunTime.rlim_max, limit.rlim_max);
        });
    }
}

namespace
{
    enum class Trouble
    {
        noSystemBus,
        noRealtimeKit,
        refused,
        unanswered,
        busStopped,
        noPriorityAllowed,
        threadGone
    };

    struct TroubleCase
    {
        const char* name;
        Trouble trouble;
        const char* loggedCall; // how the stand-in logged the one call it had, if it had one
        bool runTimeLimitKept;  // false where RTKit was about to be asked, which needs it lowered first
    };
}

// Wherever real-time scheduling cannot be had, the answer is false, within a second, and the
// thread keeps its normal scheduling; nothing of it stays behind: the same process then asks an
// RTKit that grants it, and the thread is made real-time.
TEST_F (RealtimeKitTest, WhereRealtimeCannotBeHadTheThreadIsLeftAsItIs)
{
    const std::vector<TroubleCase> cases {
        { "no system bus", Trouble::noSystemBus, nullptr, true },
        { "no RTKit on the bus", Trouble::noRealtimeKit, nullptr, true },
        { "RTKit refuses", Trouble::refused, " refused: refused by policy", false },
        { "RTKit never answers", Trouble::unanswered, " unanswered", false },
        { "the bus has stopped", Trouble::busStopped, nullptr, true },
        { "RTKit allows no real-time priority", Trouble::noPriorityAllowed, nullptr, true },
        { "the thread has ended", Trouble::threadGone, nullptr, true },
    };

    PrivateBus goodBus;
    StandIn granting (goodBus, {});
    ASSERT_TRUE (granting.isReady());

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PrivateBus bus;
        std::vector<std::string> options;

        if (c.trouble == Trouble::refused)
            options = { "--refuse" };
        else if (c.trouble == Trouble::unanswered)
            options = { "--hang" };
        else if (c.trouble == Trouble::noPriorityAllowed)
            options = { "--max-priority", "0" };

        std::unique_ptr<StandIn> standIn;

        if (c.trouble != Trouble::noSystemBus && c.trouble != Trouble::noRealtimeKit)
        {
            standIn = std::make_unique<StandIn> (bus, options);
            ASSERT_TRUE (standIn->isReady());
        }

        if (c.trouble == Trouble::busStopped)
            bus.daemon.setStopped (true);

        const auto address = c.trouble == Trouble::noSystemBus
                                 ? "unix:path=" + testsupport::scratchDir().getChildFile ("no-such-bus").getFullPathName().toStdString()
                                 : bus.address;

        inChildProcess ([&] {
            useSystemBus (address);
            giveUpRealtimeRights();
            SleepingThread thread;
            auto threadId = thread.getId();

            if (c.trouble == Trouble::threadGone)
            {
                const SleepingThread ended;
                threadId = ended.getId();
            }

            const auto started = std::chrono::steady_clock::now();
            EXPECT_FALSE (RealtimeKit::makeRealtime (threadId, askedPriority));
            const auto took = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
            EXPECT_LT (took, 1.0) << "seconds for the answer";
            EXPECT_EQ ((Scheduling { SCHED_OTHER, 0 }), schedulingOf (thread.getId()));

            // Given up on, the talk with a stopped bus goes on once the bus does, and changes nothing.
            if (c.trouble == Trouble::busStopped)
            {
                bus.daemon.setStopped (false);
                std::this_thread::sleep_for (std::chrono::seconds (1));
                EXPECT_EQ ((Scheduling { SCHED_OTHER, 0 }), schedulingOf (thread.getId()));
            }

            if (c.runTimeLimitKept)
            {
                EXPECT_EQ (unlimited, runTimeLimit().rlim_max);
            }

            if (standIn != nullptr)
            {
                if (c.loggedCall != nullptr)
                    EXPECT_TRUE (callFor (*standIn, threadId, askedPriority).endsWith (c.loggedCall)) << "the stand-in logged: " << standIn->calls().joinIntoString (" | ");
                else
                    EXPECT_EQ (0, standIn->calls().size()) << "the stand-in logged: " << standIn->calls().joinIntoString (" | ");
            }

            useSystemBus (goodBus.address);
            EXPECT_TRUE (RealtimeKit::makeRealtime (thread.getId(), askedPriority));
            EXPECT_EQ ((Scheduling { SCHED_RR, askedPriority }), schedulingOf (thread.getId()));
        });

        if (c.trouble == Trouble::busStopped)
            bus.daemon.setStopped (false);
    }
}

// A process that may (as root, with CAP_SYS_NICE) makes the thread SCHED_FIFO itself: RTKit is not
// asked, and the process's run-time limit is not touched.
TEST_F (RealtimeKitTest, WithRightsTheThreadIsMadeRealtimeDirectly)
{
    PrivateBus bus;
    StandIn standIn (bus, {});
    ASSERT_TRUE (standIn.isReady());

    inChildProcess ([&] {
        useSystemBus (bus.address);
        const auto limitBefore = runTimeLimit();
        SleepingThread thread;

        EXPECT_TRUE (RealtimeKit::makeRealtime (thread.getId(), askedPriority));
        EXPECT_EQ ((Scheduling { SCHED_FIFO, askedPriority }), schedulingOf (thread.getId()));
        EXPECT_EQ (0, standIn.calls().size()) << "the stand-in logged: " << standIn.calls().joinIntoString (" | ");
        EXPECT_EQ (limitBefore.rlim_cur, runTimeLimit().rlim_cur);
        EXPECT_EQ (limitBefore.rlim_max, runTimeLimit().rlim_max);
    });
}

// A thread already real-time (as PipeWire's own) is left at its policy and priority, with or
// without the rights to change it, and RTKit is not asked.
TEST_F (RealtimeKitTest, AThreadAlreadyRealtimeIsLeftAlone)
{
    for (const auto withRights : { true, false })
    {
        SCOPED_TRACE (withRights ? "with rights" : "without rights");
        PrivateBus bus;
        StandIn standIn (bus, {});
        ASSERT_TRUE (standIn.isReady());

        inChildProcess ([&] {
            useSystemBus (bus.address);
            SleepingThread thread;
            sched_param param {};
            param.sched_priority = 7;
            ASSERT_EQ (0, sched_setscheduler (thread.getId(), SCHED_RR, &param));

            if (! withRights)
                giveUpRealtimeRights();

            EXPECT_TRUE (RealtimeKit::makeRealtime (thread.getId(), askedPriority));
            EXPECT_EQ ((Scheduling { SCHED_RR, 7 }), schedulingOf (thread.getId()));
            EXPECT_EQ (0, standIn.calls().size()) << "the stand-in logged: " << standIn.calls().joinIntoString (" | ");
        });
    }
}
