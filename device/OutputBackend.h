#pragma once

#include <juce_core/juce_core.h>

/** One way of reaching what plays the sound: a sound server's own stream (PipeWire, PulseAudio),
    or ALSA's default device on a machine with none.

    A backend makes its stream inactive when opened; while active it asks its OutputRenderer for
    every block it plays, on its own audio thread, and reports there when what it wrote is heard.
    It keeps its stream for as long as it is open: when the server goes away it says so to the
    renderer (lost()) and, once a server of the same kind answers again, makes a new stream by
    itself, active or not as it was, with the same properties. Nothing it does on the audio thread
    allocates or waits on a server that may be gone.

    Message thread: everything here (setActive() and setMediaName() from any thread but the audio
    thread).
*/
class OutputBackend
{
public:
    struct Format
    {
        double sampleRate = 44100.0;
        int numChannels = 2;
        int blockFrames = 1024; // the most frames the renderer is asked for at once
    };

    /** What the stream tells the desktop about itself (mixers show these). */
    struct Properties
    {
        juce::String applicationName { "Ardavel" };
        juce::String iconName { "org.ardavel.Ardavel" }; // the desktop entry's Icon
        juce::String applicationId { "org.ardavel.Ardavel" };
        juce::String mediaName { "Ardavel" }; // the playing file's title
    };

    virtual ~OutputBackend() = default;

    /** "PipeWire", "PulseAudio" or "ALSA". */
    virtual juce::String getName() const = 0;

    /** Connects (giving up within about a second when nothing answers) and makes the stream,
        inactive. Returns an empty string when the stream is there, else why not; after a failure
        the backend holds nothing. */
    virtual juce::String open (const Format& format, const Properties& properties) = 0;

    /** Ends the stream and the connection; no render call is under way or made after it returns. */
    virtual void close() = 0;

    /** Active: the stream plays and asks for blocks. Inactive: what it holds is dropped and it
        stops (PipeWire's node paused, the PulseAudio stream corked, the ALSA PCM dropped), so the
        sound server can suspend the sink; no render call is made. Kept across a reconnection. */
    virtual void setActive (bool shouldBeActive) = 0;

    /** The stream's media name (the playing file's title), at once and on every later stream. */
    virtual void setMediaName (const juce::String& name) = 0;

    /** While nothing on screen follows what is heard (the window cannot be seen), a backend whose
        output is kept short for the displays' sake may let it hold more and wake less often; Stop,
        Play and a seek are heard a few tens of milliseconds later then. Kept across a reconnection. */
    virtual void setRelaxed (bool shouldRelax) { juce::ignoreUnused (shouldRelax); }

    /** False while the server is away and no stream is connected. */
    virtual bool isConnected() const = 0;

    /** The frames the output is set to hold beyond the block being written: assumed for the first
        blocks, before the backend's first measure. */
    virtual int getLatencyFrames() const = 0;

    /** The kernel's id of the thread that renders, for the device to ask for real-time scheduling
        for it (through RTKit when the process may not itself); 0 when the backend's library sees
        to that (PipeWire's) or the thread is not running. */
    virtual int getAudioThreadId() const { return 0; }
};
