/*
 * Publishes a player on the session bus under the MPRIS interfaces and turns bus calls into player
 * commands. Calls arrive through the bus connection's dispatch on the message thread and act on
 * the player or the window; the getters read the player afresh each time. In the other direction,
 * a change message from the player is compared with a stored snapshot, and only what differs is
 * signalled. Registration must be finished before the snapshot is taken and listening begins.
 */
#include "desktop/MediaPlayerService.h"
#include "player/PlaybackCommands.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <sdbus-c++/Error.h>

#include <glib.h>

#include <cmath>

namespace
{
    constexpr const char* objectPath = "/org/mpris/MediaPlayer2";
    constexpr const char* rootInterface = "org.mpris.MediaPlayer2";
    constexpr const char* playerInterface = "org.mpris.MediaPlayer2.Player";
    constexpr const char* noTrack = "/org/mpris/MediaPlayer2/TrackList/NoTrack";
    // Bus times are whole microseconds and the player's are seconds, so 1.25 s crosses as 1250000.
    constexpr double microseconds = 1.0e6;

    /** Text as the bus carries it: valid UTF-8, whatever a tag held (bytes that are not UTF-8
        show as U+FFFD); the bus refuses a whole reply with one bad string in it. */
    std::string validText (const juce::String& text)
    {
        // The bytes as held, to their end: JUCE's own counts walk bad bytes as characters.
        std::unique_ptr<char, decltype (&g_free)> valid (g_utf8_make_valid (text.toRawUTF8(), -1), &g_free);
        // The std::string copies the text before the deleter frees GLib's buffer.
        return valid.get();
    }

    // What the player's formats read (WAV, MP3, AIFF, FLAC, Ogg Vorbis), by the types desktops name them.
    const std::vector<std::string> mimeTypes { "audio/wav", "audio/x-wav", "audio/mpeg", "audio/aiff", "audio/x-aiff",
                                               "audio/flac", "audio/x-flac", "audio/ogg", "audio/x-vorbis+ogg" };
}

// The result is also null when the name is already owned or when registering the object fails, so
// the caller must be ready to run without the service.
std::unique_ptr<MediaPlayerService> MediaPlayerService::start (PlaybackCommands& player, WindowActions actions)
{
    auto bus = BusConnection::openSession (busName);

    if (bus == nullptr)
        return nullptr;

    try
    {
        // The constructor may throw while creating or registering the object. It already owns the
        // connection by then, so unwinding closes it and gives the name back.
        return std::make_unique<MediaPlayerService> (std::move (bus), player, std::move (actions));
    }
    catch (const sdbus::Error&)
    {
        return nullptr;
    }
}

// The object and the inhibitor both use the connection, so bus must stay declared before them:
// members are built in that order and destroyed in reverse. The initialisers read the member,
// because the parameter is empty once moved from.
MediaPlayerService::MediaPlayerService (std::unique_ptr<BusConnection> sessionBus, PlaybackCommands& playerToServe, WindowActions actions)
    : player (playerToServe),
      window (std::move (actions)),
      bus (std::move (sessionBus)),
      object (sdbus::createObject (bus->get(), objectPath)),
      inhibitor (*bus)
{
    registerRoot();
    registerPlayer();
    object->finishRegistration();
    // Taken before listening starts, so the first callback tells only what has changed since
    // registration.
    told = now();
    player.getChangeBroadcaster().addChangeListener (this);
    // Registration happens outside the event loop, so anything it queued is sent now rather than
    // at the next wake.
    bus->dispatch();
}

MediaPlayerService::~MediaPlayerService()
{
    // The player is held by reference and must outlive the service; without this it would keep a
    // pointer to a destroyed listener.
    player.getChangeBroadcaster().removeChangeListener (this);
}

//==============================================================================
void MediaPlayerService::registerRoot()
{
    // The handlers capture this, which holds because object is a member and goes before the window
    // actions do. Both actions must be set: calling an empty std::function throws.
    object->registerMethod ("Raise").onInterface (rootInterface).implementedAs ([this] { window.raise(); });
    object->registerMethod ("Quit").onInterface (rootInterface).implementedAs ([this] { window.quit(); });

    // Marks a value that stays the same for the object's lifetime, so clients may cache it. It
    // must not be put on a property whose getter can change its answer.
    const auto constant = sdbus::Flags::CONST_PROPERTY_VALUE;
    object->registerProperty ("CanQuit").onInterface (rootInterface).withGetter ([] { return true; }).withUpdateBehavior (constant);
    object->registerProperty ("CanRaise").onInterface (rootInterface).withGetter ([] { return true; }).withUpdateBehavior (constant);
    object->registerProperty ("HasTrackList").onInterface (rootInterface).withGetter ([] { return false; }).withUpdateBehavior (constant);
    object->registerProperty ("Identity").onInterface (rootInterface).withGetter ([] { return std::string ("Ardavel"); }).withUpdateBehavior (constant);
    object->registerProperty ("DesktopEntry").onInterface (rootInterface).withGetter ([] { return std::string (desktopEntry); }).withUpdateBehavior (constant);
    object->registerProperty ("SupportedUriSchemes").onInterface (rootInterface).withGetter ([] { return std::vector<std::string> { "file" }; }).withUpdateBehavior (constant);
    object->registerProperty ("SupportedMimeTypes").onInterface (rootInterface).withGetter ([] { return mimeTypes; }).withUpdateBehavior (constant);
}

void MediaPlayerService::registerPlayer()
{
    const auto constant = sdbus::Flags::CONST_PROPERTY_VALUE;

    // Next and Previous answer successfully and do nothing, in step with CanGoNext and
    // CanGoPrevious being false.
    object->registerMethod ("Next").onInterface (playerInterface).implementedAs ([] {});
    object->registerMethod ("Previous").onInterface (playerInterface).implementedAs ([] {});
    object->registerMethod ("Play").onInterface (playerInterface).implementedAs ([this] { player.play(); });
    object->registerMethod ("Pause").onInterface (playerInterface).implementedAs ([this] { player.pause(); });
    object->registerMethod ("PlayPause").onInterface (playerInterface).implementedAs ([this] {
        if (player.getStatus() == PlaybackCommands::Status::playing)
            player.pause();
        else
            player.play();
    });
    object->registerMethod ("Stop").onInterface (playerInterface).implementedAs ([this] { player.stop(); });
    // The offset is relative and may be negative: at 3 s, -5000000 gives -2 s, which seekTo()
    // raises to 0.
    object->registerMethod ("Seek").onInterface (playerInterface).withInputParamNames ("Offset").implementedAs ([this] (std::int64_t offset) {
        if (player.isLoaded())
            seekTo (player.getPlayPosition() + (double) offset / microseconds);
    });
    object->registerMethod ("SetPosition").onInterface (playerInterface).withInputParamNames ("TrackId", "Position").implementedAs ([this] (const sdbus::ObjectPath& track, std::int64_t position) {
        // A position for another track, or outside this one, is ignored.
        const auto seconds = (double) position / microseconds;

        // Comparing the track drops a request made for a file that has since been replaced. The
        // end itself is accepted: with a 10 s file, 10000000 passes here and seekTo() then stops
        // the player.
        if (player.isLoaded() && track == trackId() && seconds >= 0.0 && seconds <= player.getLength())
            seekTo (seconds);
    });
    // An sdbus::Error thrown from a handler goes back to the caller as an error reply. The scheme
    // is compared without regard to case, so FILE: passes too.
    object->registerMethod ("OpenUri").onInterface (playerInterface).withInputParamNames ("Uri").implementedAs ([this] (const std::string& uri) {
        // The name's bytes come from the URI itself (longer ones are refused before they are read).
        if (g_ascii_strncasecmp (uri.c_str(), "file:", 5) != 0)
            throw sdbus::Error ("org.freedesktop.DBus.Error.NotSupported", "Ardavel opens local files only");

        const auto name = FileName::fromUri (uri);

        if (! name.has_value())
            throw sdbus::Error ("org.freedesktop.DBus.Error.InvalidArgs", "Not the URI of a local file");

        // A file that cannot be played is the caller's to hear of; what plays goes on.
        if (! player.open (*name))
            throw sdbus::Error ("org.freedesktop.DBus.Error.Failed", "Unable to load audio file " + name->displayName());
    });
    object->registerSignal ("Seeked").onInterface (playerInterface).withParameters<std::int64_t> ("Position");

    object->registerProperty ("PlaybackStatus").onInterface (playerInterface).withGetter ([this] { return playbackStatus(); });
    object->registerProperty ("Metadata").onInterface (playerInterface).withGetter ([this] { return metadata(); });
    // NaN has to be caught before the clamp, since it compares false with both limits and would
    // come through unchanged. Finite values are clamped, so 1.7 becomes 1.0.
    object->registerProperty ("Volume").onInterface (playerInterface).withGetter ([this] { return player.getVolume(); }).withSetter ([this] (const double& volume) {
        // The knob turns as if by hand; its change is told from there.
        if (std::isfinite (volume))
            player.setVolume (juce::jlimit (0.0, 1.0, volume));
    });
    // Asked for, never told: it changes all the time while playing.
    object->registerProperty ("Position").onInterface (playerInterface).withGetter ([this] { return positionMicroseconds(); }).withUpdateBehavior (sdbus::Flags::EMITS_NO_SIGNAL);
    object->registerProperty ("Rate").onInterface (playerInterface).withGetter ([] { return 1.0; }).withUpdateBehavior (constant);
    object->registerProperty ("MinimumRate").onInterface (playerInterface).withGetter ([] { return 1.0; }).withUpdateBehavior (constant);
    object->registerProperty ("MaximumRate").onInterface (playerInterface).withGetter ([] { return 1.0; }).withUpdateBehavior (constant);
    object->registerProperty ("CanGoNext").onInterface (playerInterface).withGetter ([] { return false; }).withUpdateBehavior (constant);
    object->registerProperty ("CanGoPrevious").onInterface (playerInterface).withGetter ([] { return false; }).withUpdateBehavior (constant);
    // CanPlay, CanPause and CanSeek share one condition, and changeListenerCallback() tells them
    // together; giving one a condition of its own means changing that too.
    object->registerProperty ("CanPlay").onInterface (playerInterface).withGetter ([this] { return player.isLoaded(); });
    object->registerProperty ("CanPause").onInterface (playerInterface).withGetter ([this] { return player.isLoaded(); });
    object->registerProperty ("CanSeek").onInterface (playerInterface).withGetter ([this] { return player.isLoaded(); });
    object->registerProperty ("CanControl").onInterface (playerInterface).withGetter ([] { return true; }).withUpdateBehavior (constant);
}

//==============================================================================
void MediaPlayerService::changeListenerCallback (juce::ChangeBroadcaster*)
{
    // One change message may stand for several changes and does not say which, so the differences
    // are found against the last snapshot.
    const auto current = now();
    std::vector<std::string> changed;

    if (current.status != told.status)
        changed.push_back ("PlaybackStatus");

    // Opening another file while one is loaded leaves loaded true and moves only the count, so
    // both are compared.
    if (current.track != told.track || current.loaded != told.loaded)
        changed.push_back ("Metadata");

    if (current.loaded != told.loaded)
        changed.insert (changed.end(), { "CanPlay", "CanPause", "CanSeek" });

    if (current.volume != told.volume)
        changed.push_back ("Volume");

    try
    {
        // Only names are passed; the values are read through the registered getters.
        if (! changed.empty())
            object->emitPropertiesChangedSignal (playerInterface, changed);

        // Position sends no change signal, so clients learn of a jump only here. Several jumps
        // since the last callback give one Seeked, with the position as it is now.
        if (current.jumps != told.jumps)
            object->emitSignal ("Seeked").onInterface (playerInterface).withArguments (positionMicroseconds());

        // The signals were queued outside the loop, so they are pushed out here. This may also
        // handle an incoming call that changes the player.
        bus->dispatch();
    }
    catch (const sdbus::Error&)
    {
        // The bus has gone: nobody is listening.
    }

    // Stores the snapshot taken at the top, not a new one: a change made by a call handled in
    // dispatch() then still shows as a difference next time. It is stored after a bus error too,
    // so untold changes are not repeated.
    told = current;
    inhibitor.setHeld (player.getStatus() == PlaybackCommands::Status::playing);
}

MediaPlayerService::Told MediaPlayerService::now() const
{
    // The order must match the fields of Told, as this is aggregate initialisation.
    return { playbackStatus(), player.getLoadCount(), player.isLoaded(), player.getVolume(), player.getPositionJumps() };
}

//==============================================================================
std::string MediaPlayerService::playbackStatus() const
{
    switch (player.getStatus())
    {
        case PlaybackCommands::Status::playing:
            return "Playing";
        case PlaybackCommands::Status::paused:
            return "Paused";
        case PlaybackCommands::Status::stopped:
            break;
    }

    return "Stopped";
}

std::int64_t MediaPlayerService::positionMicroseconds() const
{
    return player.isLoaded() ? (std::int64_t) std::llround (player.getPlayPosition() * microseconds) : 0;
}

sdbus::ObjectPath MediaPlayerService::trackId() const
{
    if (! player.isLoaded())
        return sdbus::ObjectPath (noTrack);

    // The path follows the load count, for example ending in /3 at a count of 3, so an identifier
    // kept from an earlier count no longer matches in SetPosition.
    return sdbus::ObjectPath ("/org/ardavel/Ardavel/Track/" + std::to_string (player.getLoadCount()));
}

std::map<std::string, sdbus::Variant> MediaPlayerService::metadata() const
{
    // The track identifier is present even with nothing loaded, and is then the NoTrack path.
    std::map<std::string, sdbus::Variant> values { { "mpris:trackid", sdbus::Variant (trackId()) } };

    if (! player.isLoaded())
        return values;

    const auto tag = [this] (const char* key) { return validText (player.getTrackTag (key)); };

    // The cast fixes the D-Bus type as a 64-bit integer; llround returns long long, which can be a
    // distinct C++ type from std::int64_t.
    values["mpris:length"] = sdbus::Variant ((std::int64_t) std::llround (player.getLength() * microseconds));
    values["xesam:url"] = sdbus::Variant (player.getTrackUri());
    values["xesam:title"] = sdbus::Variant (validText (player.getTrackTitle()));

    // MPRIS defines the artist as a list, so the tag goes in whole as a single entry. Empty tags
    // are left out rather than sent as empty text.
    if (const auto artist = tag (juce::OggVorbisAudioFormat::id3artist); ! artist.empty())
        values["xesam:artist"] = sdbus::Variant (std::vector<std::string> { artist });

    if (const auto album = tag (juce::OggVorbisAudioFormat::id3album); ! album.empty())
        values["xesam:album"] = sdbus::Variant (album);

    return values;
}

//==============================================================================
void MediaPlayerService::seekTo (double seconds)
{
    // Past the end is the end of the file.
    if (seconds >= player.getLength())
    {
        // Reaching the length exactly also stops, so a relative seek of 30 s from 8 s in a 10 s
        // file ends playback.
        player.stop();
        return;
    }

    player.seek (juce::jmax (0.0, seconds));
}
