#pragma once

#include "dsp/DSPAudioBlocks.h"
#include "player/AudioThumbnailComponent.h"
#include "player/PlayerKeys.h"
#include "device/OutputDevice.h"
#include "device/RealtimeCallback.h"
#include "playback/ConvertingAudioSource.h"
#include "player/ChainBuilder.h"
#include "player/FileLoader.h"
#include "player/OutputRest.h"
#include "player/PlaybackCommands.h"
#include "player/PlaybackParts.h"
#include "player/ScopedMessageBox.h"
#include "player/TransportStates.h"
#include "files/OpenedFile.h"

#include <optional>
#include <string_view>

/** The player panel: owns the controls, the audio device, the file reader chain, the transport
    and the signal chain, and lays out and paints the window. Loading a file (FileLoader), the
    transport's states (TransportStates), the chain and its converter (ChainBuilder) and the
    output's rest (OutputRest) are run by classes of their own on these parts.

    It sends a change message whenever what it plays, whether it plays, its place other than
    by playing (a seek) or its volume changes, whoever changed it. */
class AudioPlayerComponent : public juce::Component,
                             public juce::ChangeBroadcaster,
                             public PlaybackCommands,
                             private juce::TimeSliceThread,
                             private juce::ChangeListener
{
public:
    AudioPlayerComponent();
    ~AudioPlayerComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    void openFileChooser();
    void fileChosen (const juce::FileChooser& fileChooser);

    /** Loads the file as one chosen in the dialog: what played stops at once; a file that cannot
        be played is told in the error box. */
    void fileChosen (const juce::URL& url);
    void fileChosen (const std::optional<FileName>& name);

    /** Loads the local file a file: URL names; false when it cannot be played (and nothing is
        loaded then). */
    bool loadAudioURL (const juce::URL& url);
    bool loadFile (const std::optional<FileName>& name);

    /** Loads the file only if it can be played, for a caller who is told why not: otherwise
        what was loaded stays, and plays on if it played. */
    bool loadIfPlayable (const FileName& name);

    /** The window's Play/Stop button: plays from where the file stands, or stops and rewinds. */
    void togglePlayback();
    void startPlayback();
    void stopPlayback();

    /** Stops where it is heard, so that the next start goes on from there. */
    void pausePlayback();
    void rebuildChain();

    /** Moves the play position, kept within the file, as a drag on the waveform does. */
    void movePlayPosition (double seconds);

    /** The place in the file heard now, in seconds; where it stands when not playing. */
    double getPlayPosition() const override;

    /** The program's own output device, or nullptr while another (or none) is open. */
    OutputDevice* getOutputDevice() const;

    /** While nobody can see the window, nothing shown follows what is heard: the output may hold
        more and wake less (OutputDevice::setRelaxed), this device and every later one. */
    void setWindowSeen (bool seen);

    juce::Colour getPanelBackground() const;

    /** The window the displays are shown on, told of their ticks; nullptr for none. */
    void setDisplayHost (DisplayTimer::Host* host);

    // The process's one: the device's callback (RealtimeCallback) numbers the blocks on it.
    OutputClock& clock;
    AudioThumbnailComponent thumbnailComponent;
    std::unique_ptr<juce::FileChooser> chooser;
    ScopedMessageBox messageBox;
    juce::AudioDeviceManager deviceManager;
    juce::AudioFormatManager formatManager;
    juce::AudioSourcePlayer sourcePlayer;
    RealtimeCallback realtimeCallback { sourcePlayer }; // what the device calls: the source player, on a real-time thread
    bool isPlaying = false;
    std::unique_ptr<juce::AudioFormatReader> reader;
    std::unique_ptr<juce::AudioFormatReaderSource> readerSource;
    std::unique_ptr<ConvertingAudioSource> convertedSource; // readerSource at the device's rate, in stereo
    std::unique_ptr<juce::AudioTransportSource> transport;
    std::unique_ptr<DSPAudioBlocks> chain;
    juce::TextButton loadButton { "Load" };
    juce::TextButton playButton { "Play" };
    juce::ComboBox filterBox;
    juce::Slider volumeSlider;
    juce::Slider cutoffSlider;
    juce::Label volumeLabel, cutoffLabel, peakLabel, rmsLeftLabel, rmsRightLabel, leftLabel, rightLabel, contactLabel;

    // The level scale, the same on both sides of the meters.
    static constexpr std::string_view scaleTexts[10] { "0", "-10", "-20", "-30", "-40", "-50", "-60", "-70", "-80", "-100" };
    juce::Label rightScaleLabels[10];
    juce::Label frequencyLabels[11];
    juce::Label leftScaleLabels[10];

    // Space, Ctrl+O, Left, Right and Home, wherever the focus is in the window.
    PlayerKeys keys { *this,
                      { &loadButton, &playButton, &filterBox, &volumeSlider, &cutoffSlider, &thumbnailComponent },
                      { [this] { togglePlayback(); },
                        [this] { openFileChooser(); },
                        [this] (double seconds) { if (transport != nullptr) movePlayPosition (transport->getCurrentPosition() + seconds); },
                        [this] { movePlayPosition (0.0); } } };

private:
    // Frames per device block (23 ms): small enough for the displays to follow the sound closely,
    // large enough for JUCE's ALSA device, the fallback, to keep up.
    static constexpr int deviceBufferSize = OutputDevice::defaultBlockFrames;

    static constexpr int frequencies[11] { 30, 250, 500, 1000, 2000, 3000, 5000, 8000, 12000, 16000, 20000 };

    // What the desktop's media controls drive.
    void play() override;
    void pause() override;
    void stop() override;
    void seek (double seconds) override;
    void setVolume (double gain) override;
    bool open (const FileName& name) override;
    Status getStatus() const override;
    bool isLoaded() const override;
    double getLength() const override;
    double getVolume() const override;
    juce::String getTrackTitle() const override;
    juce::String getTrackTag (const char* key) const override;
    std::string getTrackUri() const override;
    int getLoadCount() const override;
    int getPositionJumps() const override;
    juce::ChangeBroadcaster& getChangeBroadcaster() override;

    /** After a chosen file's load: the waveform shows it, or the error box says it cannot be played. */
    void showLoadResult (bool loaded);
    void showLoadError();
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void setPlayButtonLook (bool playing);

    /** The displays and the play-head look again for what is heard within milliseconds. */
    void showHeardSoon();

    /** The displays' ticks, the spectrum's and the meters' of the chain on show and the play-head's. */
    OutputRest::Displays getDisplayTimers();

    /** While playing, the displays follow the transport and their ticks never stop; otherwise
        each ticks until what it shows has settled. */
    void setDisplaysFollowing (bool shouldFollow);

    /** Something on screen can move (a device started, a file was loaded): the displays tick. */
    void wakeDisplays();

    juce::AudioIODeviceCallback* registeredCallback = nullptr; // what the device calls; removed as it was added
    DisplayTimer::Host* displayHost = nullptr;                 // handed to each chain's displays

    PlaybackParts parts { deviceManager, formatManager, sourcePlayer, *this, isPlaying, reader, readerSource, convertedSource, transport, chain, clock };
    OutputRest outputRest { *this, deviceManager };
    ChainBuilder chainBuilder { parts, *this, [this] (juce::AudioTransportSource& sourced) { thumbnailComponent.setTransportSource (&sourced); } };
    TransportStates transportStates { parts, chainBuilder, outputRest, { [this] (bool playing) { setPlayButtonLook (playing); }, [this] (bool follow) { setDisplaysFollowing (follow); }, [this] { showHeardSoon(); }, [this] { sendChangeMessage(); } } };
    FileLoader fileLoader { parts, chainBuilder, transportStates, outputRest, { [this] { thumbnailComponent.setTransportSource (nullptr); }, [this] {
                                  rebuildChain();
                                  resized(); }, [this] { sendChangeMessage(); }, [this] { wakeDisplays(); } } };

    // The panel minus the spectrum's opaque field, which paint() leaves to the spectrum; set
    // by resized(), since neither changes while the panel keeps its size.
    juce::RectangleList<int> backgroundBesideSpectrum;

    bool windowSeen = true;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioPlayerComponent)
};
