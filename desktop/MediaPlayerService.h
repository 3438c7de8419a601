#pragma once

#include "desktop/BusConnection.h"
#include "desktop/SuspendInhibitor.h"

#include <sdbus-c++/IObject.h>
#include <sdbus-c++/Types.h>

class PlaybackCommands;

/** The player on the session bus as MPRIS 2 describes a media player: what answers the media
    keys, the desktop's sound menu and playerctl. Owns org.mpris.MediaPlayer2.ardavel and
    serves /org/mpris/MediaPlayer2 on the message thread, as the window's own actions are.
    Every change of the player, whoever made it (the window, its keys, a drop, the end of the
    file, the bus), is told in PropertiesChanged; a seek in Seeked. While the player plays, the
    system is kept from suspending. */
class MediaPlayerService : private juce::ChangeListener
{
public:
    /** What Raise and Quit do to the window. */
    struct WindowActions
    {
        std::function<void()> raise, quit;
    };

    /** The service, or nullptr, quietly, when there is no session bus. */
    static std::unique_ptr<MediaPlayerService> start (PlaybackCommands& player, WindowActions actions);

    MediaPlayerService (std::unique_ptr<BusConnection> sessionBus, PlaybackCommands& player, WindowActions actions);
    ~MediaPlayerService() override;

    static constexpr const char* busName = "org.mpris.MediaPlayer2.ardavel";
    static constexpr const char* desktopEntry = "org.ardavel.Ardavel";

private:
    /** What was last told of the player. */
    struct Told
    {
        std::string status;
        int track = 0;
        bool loaded = false;
        double volume = 0.0;
        int jumps = 0;
    };

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void registerRoot();
    void registerPlayer();
    Told now() const;

    std::string playbackStatus() const;
    sdbus::ObjectPath trackId() const;
    std::map<std::string, sdbus::Variant> metadata() const;
    std::int64_t positionMicroseconds() const;

    void seekTo (double seconds);

    PlaybackCommands& player;
    WindowActions window;
    std::unique_ptr<BusConnection> bus;
    std::unique_ptr<sdbus::IObject> object;
    SuspendInhibitor inhibitor;
    Told told;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MediaPlayerService)
};
