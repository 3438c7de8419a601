#pragma once

#include "files/FileName.h"

#include <juce_events/juce_events.h>

#include <string>

/** The playback as others drive it (the desktop's media keys and sound menu): its commands,
    what it plays and where, with a change message whenever any of that changes, whoever changed
    it. Message thread only. */
class PlaybackCommands
{
public:
    enum class Status
    {
        stopped,
        playing,
        paused
    };

    virtual ~PlaybackCommands() = default;

    /** Plays from where the file stands. */
    virtual void play() = 0;

    /** Stops where it is heard; play() goes on from there. */
    virtual void pause() = 0;

    /** As the window's Stop: heard at once, and back to the start. */
    virtual void stop() = 0;

    /** Moves the play position, kept within the file. */
    virtual void seek (double seconds) = 0;

    /** The volume as a gain from 0 to 1, as if the knob were turned by hand. */
    virtual void setVolume (double gain) = 0;

    /** Loads the file only if it can be played; false (and what plays goes on) otherwise. */
    virtual bool open (const FileName& name) = 0;

    virtual Status getStatus() const = 0;

    /** Whether a file is loaded, to be played. */
    virtual bool isLoaded() const = 0;

    /** The place in the file heard now, in seconds; where it stands when not playing. */
    virtual double getPlayPosition() const = 0;

    /** The loaded file's length in seconds; 0 when none is loaded. */
    virtual double getLength() const = 0;

    /** The volume as a gain from 0 to 1. */
    virtual double getVolume() const = 0;

    /** The loaded file's title as its tags give it, else its name; empty when none is loaded. */
    virtual juce::String getTrackTitle() const = 0;

    /** A tag of the loaded file under JUCE's Ogg Vorbis names, trimmed; empty when it has none. */
    virtual juce::String getTrackTag (const char* key) const = 0;

    /** The loaded file's file: URI; empty when none is loaded. */
    virtual std::string getTrackUri() const = 0;

    /** Counts the files loaded, so that the same file loaded again is a new one to others. */
    virtual int getLoadCount() const = 0;

    /** Counts the moves of the play position by a seek. */
    virtual int getPositionJumps() const = 0;

    /** What sends the change messages. */
    virtual juce::ChangeBroadcaster& getChangeBroadcaster() = 0;
};
