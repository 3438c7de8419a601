/*
 * Holds at most one suspend inhibit and moves it between held and released as setHeld() asks.
 * Requests are asynchronous: ask() sends one by the current route, and the reply handler stores
 * what was granted and calls answered(), which compares it with what is wanted by then. The wanted
 * and asking flags keep a second request from starting while one is pending. A route that fails is
 * given up for good, from the portal to logind and then to nothing.
 */
#include "desktop/SuspendInhibitor.h"

#include <sdbus-c++/Error.h>

namespace
{
    constexpr const char* portalName = "org.freedesktop.portal.Desktop";
    constexpr const char* logindName = "org.freedesktop.login1";
    constexpr std::uint32_t portalSuspendFlag = 4;
}

SuspendInhibitor::SuspendInhibitor (BusConnection& sessionBus)
    : session (sessionBus)
{
}

SuspendInhibitor::~SuspendInhibitor()
{
    // Pending questions die with their proxies; an inhibit held is let go.
    wanted = false;
    release();
}

void SuspendInhibitor::setHeld (bool shouldHold)
{
    // Repeated calls with the same value stop here, so callers may report their state as often as
    // they like.
    if (shouldHold == wanted)
        return;

    wanted = shouldHold;

    if (asking)
        return; // the answer sees what is wanted by then

    if (wanted)
        ask();
    else
        release();
}

void SuspendInhibitor::ask()
{
    try
    {
        if (via == Via::portal)
            askPortal();
        else if (via == Via::logind)
            askLogind();
    }
    catch (const sdbus::Error&)
    {
        // The throw may come after asking was set; left true, it would make setHeld() wait for an
        // answer that never arrives.
        asking = false;
        // The route only moves forward, so the call to ask() below repeats at most once before it
        // ends at nothing.
        via = via == Via::portal ? Via::logind : Via::nothing;

        if (via != Via::nothing)
            ask();
    }
}

void SuspendInhibitor::askPortal()
{
    // Throwing hands the case to the catch in ask(), which goes on to logind.
    if (! session.isOpen())
        throw sdbus::Error ("org.freedesktop.DBus.Error.Disconnected", "the session bus has gone");

    if (portal == nullptr)
        portal = sdbus::createProxy (session.get(), portalName, "/org/freedesktop/portal/desktop");

    asking = true;
    const std::map<std::string, sdbus::Variant> options { { "reason", sdbus::Variant (std::string (reason)) } };
    portal->callMethodAsync ("Inhibit")
        .onInterface ("org.freedesktop.portal.Inhibit")
        .withArguments (std::string(), portalSuspendFlag, options)
        .uponReplyInvoke ([this] (const sdbus::Error* error, sdbus::ObjectPath handle) {
            // The reply names the request object that stands for this inhibit. A proxy to it is
            // kept because release() has to call Close on that object.
            if (error == nullptr)
                portalRequest = sdbus::createProxy (session.get(), portalName, std::move (handle));
            else
                via = Via::logind; // no portal, or one without Inhibit

            answered (error == nullptr);
        });
    session.dispatch();
}

void SuspendInhibitor::askLogind()
{
    if (system == nullptr)
        system = BusConnection::openSystem();

    if (system == nullptr || ! system->isOpen())
        throw sdbus::Error ("org.freedesktop.DBus.Error.Disconnected", "no system bus");

    if (logind == nullptr)
        logind = sdbus::createProxy (system->get(), logindName, "/org/freedesktop/login1");

    asking = true;
    logind->callMethodAsync ("Inhibit")
        .onInterface ("org.freedesktop.login1.Manager")
        .withArguments (std::string ("sleep"), std::string ("Ardavel"), std::string (reason), std::string ("block"))
        .uponReplyInvoke ([this] (const sdbus::Error* error, sdbus::UnixFd lock) {
            // The inhibit lasts as long as this descriptor is open; the move takes ownership of
            // it, and release() ends the inhibit by closing it.
            if (error == nullptr)
                logindLock = std::move (lock);
            else
                via = Via::nothing;

            answered (error == nullptr);
        });
    system->dispatch();
}

void SuspendInhibitor::answered (bool granted)
{
    asking = false;

    if (! granted)
    {
        // The handler has already moved via on, so this asks by the next route, and only if the
        // inhibit is still wanted.
        if (wanted && via != Via::nothing)
            ask();

        return;
    }

    // Released meanwhile: let go of what was just granted.
    if (! wanted)
        release();
}

void SuspendInhibitor::release()
{
    // Both kinds are let go without looking at via; resetting an empty lock does nothing.
    logindLock.reset();

    if (portalRequest == nullptr)
        return;

    try
    {
        portalRequest->callMethod ("Close").onInterface ("org.freedesktop.portal.Request").dontExpectReply();
        session.dispatch();
    }
    catch (const sdbus::Error&)
    {
        // The bus has gone, and the inhibit with it.
    }

    // Dropped even when Close failed, so a later release() does not try to close the same request
    // again.
    portalRequest = nullptr;
}
