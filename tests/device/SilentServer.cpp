/*
 * Binds a listening Unix socket at a path, removing an old entry first because bind refuses an
 * existing one, and leaves connections queued in the kernel.
 */
#include "device/SilentServer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace testsupport
{
    SilentServer::SilentServer (const juce::File& path)
        : socketPath (path)
    {
        ::unlink (socketPath.getFullPathName().toRawUTF8());
        socketPath.getParentDirectory().createDirectory();
        descriptor = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        socketPath.getFullPathName().copyToUTF8 (address.sun_path, sizeof (address.sun_path));
        // The first failing step skips the rest and leaves listening false.
        listening = descriptor >= 0 && ::bind (descriptor, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0
                    && ::listen (descriptor, 64) == 0;
    }

    SilentServer::~SilentServer()
    {
        if (descriptor >= 0)
            ::close (descriptor);

        unlink();
    }

    void SilentServer::unlink()
    {
        // After an early call the destructor must not delete the socket another server may have
        // bound here since.
        if (! unlinked)
            ::unlink (socketPath.getFullPathName().toRawUTF8());

        unlinked = true;
    }
}
