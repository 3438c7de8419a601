#pragma once

#include "player/ChainBuilder.h"
#include "player/OutputRest.h"

/** The transport's states and the moves between them: Play, Pause, Stop, the end of the file and
    seeks, each heard at once (the output drops what it holds). What the panel shows of them
    (its button, its displays) it is told through Shown. Message thread only. */
class TransportStates
{
public:
    /** What is shown of the playback, and who is told of its changes. */
    struct Shown
    {
        std::function<void (bool playing)> showPlayButton; // the button's look: Play, or Stop while playing
        std::function<void (bool follow)> setDisplaysFollowing;
        std::function<void()> showHeardSoon; // the displays look again for what is heard
        std::function<void()> changed;       // what plays, whether it plays or its place has changed
    };

    TransportStates (PlaybackParts parts, const ChainBuilder& chainBuilder, OutputRest& outputRest, Shown shown);

    /** The window's Play/Stop button: plays from where the file stands, or stops and rewinds,
        heard at once. */
    void toggle();

    /** Plays from where the file stands (from the start once past its end). */
    void start();

    /** Stops and rewinds. */
    void stop();

    /** Stops where it is heard, so that the next start goes on from there. */
    void pause();

    /** After the transport's change message: playing stops once the file has ended. */
    void transportChanged();

    /** Moves the play position, kept within the file. */
    void seek (double seconds);

    /** After the play position was moved with the device's callback lock held (a drag on the
        waveform): the output drops what it held and the move is told. */
    void seeked();

    /** The place in the file heard now, in seconds; where it stands when not playing. */
    double getPlayPosition() const;

    /** Whether pause() stopped it where it was. */
    bool isPaused() const noexcept { return paused; }

    /** Counts the moves of the play position by a seek. */
    int getPositionJumps() const noexcept { return positionJumps; }

private:
    /** Stops the transport, which returns once it has made its faded last block. */
    void stopTransport();

    /** After a seek: the output drops what it held and the new place fades in. */
    void dropWhatTheOutputHolds();

    /** A seek has moved the play position: told to those listening for changes. */
    void positionJumped();

    PlaybackParts parts;
    const ChainBuilder& chainBuilder;
    OutputRest& outputRest;
    Shown shown;
    bool paused = false;
    int positionJumps = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TransportStates)
};
