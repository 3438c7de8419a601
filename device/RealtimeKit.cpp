#include "device/RealtimeKit.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sched.h>
#include <sys/resource.h>
#include <thread>

namespace
{
    const std::string serviceName = "org.freedesktop.RealtimeKit1";
    const std::string objectPath = "/org/freedesktop/RealtimeKit1";
    const std::string propertiesInterface = "org.freedesktop.DBus.Properties";

    using Clock = std::chrono::steady_clock;

    // All the round trips together: a bus or an RTKit that hangs costs the caller (the thread
    // opening the device) no more than this, and a little for the exchange to end.
    constexpr std::chrono::milliseconds busBudget { 500 };
    constexpr std::chrono::milliseconds endingGrace { 100 };

    bool isRealtime (int threadId)
    {
        const auto policy = sched_getscheduler (threadId);
        return policy >= 0 && ((policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO || (policy & ~SCHED_RESET_ON_FORK) == SCHED_RR);
    }

    bool setFifo (int threadId, int priority)
    {
        sched_param param {};
        param.sched_priority = priority;
        return sched_setscheduler (threadId, SCHED_FIFO, &param) == 0;
    }

    std::chrono::microseconds timeLeft (Clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds> (deadline - Clock::now());

        // A spent budget is a timeout at once (sd-bus takes 0 for its own default of 25 s).
        if (left.count() <= 0)
            throw sdbus::Error ("org.freedesktop.DBus.Error.Timeout", "out of time for RTKit");

        return left;
    }

    // RTKit declares its numbers as int32 (priority) and int64 (time), but only what they say matters.
    std::optional<int64_t> readNumber (sdbus::IProxy& proxy, const std::string& name, Clock::time_point deadline)
    {
        sdbus::Variant value;
        proxy.callMethod ("Get").onInterface (propertiesInterface).withTimeout (timeLeft (deadline)).withArguments (serviceName, name).storeResultsTo (value);

        if (value.containsValueOfType<int32_t>())
            return value.get<int32_t>();

        if (value.containsValueOfType<int64_t>())
            return value.get<int64_t>();

        if (value.containsValueOfType<uint32_t>())
            return value.get<uint32_t>();

        if (value.containsValueOfType<uint64_t>())
            return (int64_t) std::min<uint64_t> (value.get<uint64_t>(), (uint64_t) std::numeric_limits<int64_t>::max());

        return std::nullopt;
    }

    // RTKit promotes only a process whose real-time threads are killed after that much CPU time
    // without sleeping, so that a runaway one cannot take the machine. A limit already lower stays.
    bool limitRealtimeRunTime (int64_t maxMicroseconds)
    {
        rlimit limit {};

        if (getrlimit (RLIMIT_RTTIME, &limit) != 0)
            return false;

        const auto most = (rlim_t) maxMicroseconds;
        limit.rlim_cur = std::min (limit.rlim_cur, most);
        limit.rlim_max = std::min (limit.rlim_max, most);
        return setrlimit (RLIMIT_RTTIME, &limit) == 0;
    }

    // `stillWanted` says whether the caller still waits: once it has given up, nothing is changed.
    bool askRealtimeKit (int threadId, int priority, Clock::time_point deadline, const std::function<bool()>& stillWanted)
    {
        auto bus = sdbus::createSystemBusConnection();
        auto rtkit = sdbus::createProxy (*bus, serviceName, objectPath);

        const auto maxPriority = readNumber (*rtkit, "MaxRealtimePriority", deadline);
        const auto maxRunTime = readNumber (*rtkit, "RTTimeUSecMax", deadline);

        if (! maxPriority || ! maxRunTime || *maxPriority < 1 || *maxRunTime < 1)
            return false;

        if (! stillWanted() || ! limitRealtimeRunTime (*maxRunTime))
            return false;

        rtkit->callMethod ("MakeThreadRealtime")
            .onInterface (serviceName)
            .withTimeout (timeLeft (deadline))
            .withArguments ((uint64_t) threadId, (uint32_t) std::min<int64_t> (priority, *maxPriority))
            .storeResultsTo();

        return isRealtime (threadId);
    }

    // What the caller and the thread that talks to RTKit share.
    struct Exchange
    {
        std::mutex lock;
        std::condition_variable ended;
        bool done = false, abandoned = false, granted = false;
    };

    void talkToRealtimeKit (const std::shared_ptr<Exchange>& exchange, int threadId, int priority, Clock::time_point deadline)
    {
        auto granted = false;

        try
        {
            granted = askRealtimeKit (threadId, priority, deadline, [&exchange] {
                const std::lock_guard<std::mutex> hold (exchange->lock);
                return ! exchange->abandoned;
            });
        }
        catch (const std::exception&)
        {
            // No system bus, no RTKit, or a refusal.
        }

        {
            const std::lock_guard<std::mutex> hold (exchange->lock);
            exchange->done = true;
            exchange->granted = granted;
        }

        exchange->ended.notify_all();
    }
}

bool RealtimeKit::makeRealtime (int threadId, int priority)
{
    if (threadId <= 0 || priority < 1)
        return false;

    if (isRealtime (threadId))
        return true;

    priority = std::min (priority, sched_get_priority_max (SCHED_FIFO));

    if (setFifo (threadId, priority))
        return true;

    // Only a want of rights is RTKit's to mend; a thread that has gone is not.
    if (errno != EPERM)
        return false;

    // The bus is talked to on a thread of its own, which the caller stops waiting for at the
    // deadline: sdbus-c++ 1.2 finishes the connection's handshake as it opens it, and sd-bus
    // waits up to 90 s there for a bus that took the connection but does not answer (one that is
    // stopped, or stuck), with no way to shorten it. Such a thread ends by itself, changing nothing.
    try
    {
        const auto deadline = Clock::now() + busBudget;
        const auto exchange = std::make_shared<Exchange>();
        std::thread (talkToRealtimeKit, exchange, threadId, priority, deadline).detach();

        std::unique_lock<std::mutex> hold (exchange->lock);

        if (exchange->ended.wait_until (hold, deadline + endingGrace, [&exchange] { return exchange->done; }))
            return exchange->granted;

        exchange->abandoned = true;
    }
    catch (const std::exception&)
    {
        // No thread could be started: the thread keeps its normal scheduling.
    }

    return isRealtime (threadId);
}
