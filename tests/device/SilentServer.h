#pragma once

#include <juce_core/juce_core.h>

namespace testsupport
{
    /** A sound server that takes connections and never answers, as a hung one does: a socket
        listening at the path, whose connections are never accepted. Closing it resets every
        connection waiting on it, so that what waited for an answer gets an error. */
    class SilentServer
    {
    public:
        explicit SilentServer (const juce::File& path);
        ~SilentServer();

        bool isListening() const noexcept { return listening; }

        /** Frees the path for another server; what connected stays connected, unanswered. */
        void unlink();

    private:
        juce::File socketPath;
        int descriptor = -1;
        bool listening = false, unlinked = false;

        JUCE_DECLARE_NON_COPYABLE (SilentServer)
    };
}
