#pragma once

#include "files/OpenedFile.h"
#include "player/ChainBuilder.h"
#include "player/OutputRest.h"
#include "player/SilenceFeeder.h"
#include "player/TransportStates.h"

#include <optional>

/** Loads a file and checks it can be played: opened once by its name, decoded far enough to be
    sure of it, then put behind a new transport and chain; what cannot be played is refused, and
    the chain left on show is fed silence. Message thread only. */
class FileLoader
{
public:
    /** What the panel does around a load. */
    struct Steps
    {
        std::function<void()> letGoOfTransport; // before the transport goes
        std::function<void()> rebuild;          // a new chain for the new file, laid out
        std::function<void()> changed;          // what plays has changed
        std::function<void()> displaysMoved;    // silence fed to a chain without a device
    };

    FileLoader (PlaybackParts parts, ChainBuilder& chainBuilder, TransportStates& transportStates, OutputRest& outputRest, Steps steps);

    /** What played stops at once; false when the file cannot be played (and nothing is loaded then). */
    bool loadFile (const std::optional<FileName>& name);

    /** Loads the file only if it can be played: otherwise what was loaded stays, and plays on if
        it played. */
    bool loadIfPlayable (const FileName& name);

    /** The loaded file; nullptr when none is loaded. */
    const OpenedFile::Ptr& getLoadedFile() const noexcept { return loadedFile; }

    /** Whether a file is loaded and its reader there to play it. */
    bool isLoaded() const noexcept { return loadedFile != nullptr && parts.reader != nullptr; }

    /** Counts the files loaded, so that the same file loaded again is a new one to others. */
    int getLoadCount() const noexcept { return loadCount; }

    /** The loaded file's title as its tags give it, else its name; empty when none is loaded. */
    juce::String getTitle() const;

    /** A tag of the loaded file (under JUCE's Ogg Vorbis names), trimmed, its bytes as the file
        gave them; empty when it has none. */
    juce::String getTag (const char* key) const;

private:
    /** A file opened and decoded far enough to be sure it plays, before anything is let go. */
    struct PreparedFile
    {
        OpenedFile::Ptr file;                            // null when it could not be opened
        std::unique_ptr<juce::AudioFormatReader> reader; // null when it cannot be played
    };

    PreparedFile prepareFile (const FileName& name);

    /** Stops and lets go of the transport and what it read; true when a file had been loaded. */
    bool unloadFile();

    /** Puts a prepared file behind a new transport and chain. */
    void installFile (PreparedFile prepared);

    /** The chain left on show after a failed load is fed silence, as a device would feed it. */
    void refuseFile (bool hadFile);

    PlaybackParts parts;
    ChainBuilder& chainBuilder;
    TransportStates& transportStates;
    OutputRest& outputRest;
    Steps steps;
    SilenceFeeder silenceFeeder; // lets the displays of a chain left without a device fall
    OpenedFile::Ptr loadedFile;
    int loadCount = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FileLoader)
};
