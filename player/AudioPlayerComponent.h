#pragma once

#include "dsp/DSPAudioBlocks.h"
#include "player/AudioThumbnailComponent.h"
#include "player/PlayerKeys.h"
#include "device/OutputDevice.h"
#include "device/RealtimeCallback.h"
#include "playback/ConvertingAudioSource.h"
#include "player/ReadAheadRest.h"
#include "player/SilenceFeeder.h"
#include "player/ScopedMessageBox.h"
#include "files/OpenedFile.h"

#include <array>
#include <string>

/** The player panel: owns the controls, the audio device, the file reader chain,
    the transport and the signal chain, and lays out and paints the window.

    It sends a change message whenever what it plays, whether it plays, its place other than
    by playing (a seek) or its volume changes, whoever changed it. */
class AudioPlayerComponent : public juce::Component,
                             public juce::ChangeBroadcaster,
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
    double getPlayPosition() const;

    /** The loaded file; nullptr when none is loaded. */
    const OpenedFile* getLoadedFile() const noexcept { return loadedFile.get(); }

    /** Counts the files loaded, so that the same file loaded again is a new one to others. */
    int getLoadCount() const noexcept { return loadCount; }

    /** Counts the moves of the play position by a seek (keys, a drag, movePlayPosition). */
    int getPositionJumps() const noexcept { return positionJumps; }

    // Frames per device block (23 ms): small enough for the displays to follow the sound closely,
    // large enough for JUCE's ALSA device, the fallback, to keep up.
    static constexpr int deviceBufferSize = OutputDevice::defaultBlockFrames;

    /** The loaded file's title as its tags give it, else its name; empty when none is loaded. */
    juce::String getLoadedTitle() const;

    /** The program's own output device, or nullptr while another (or none) is open. */
    OutputDevice* getOutputDevice() const;

    AudioThumbnailComponent thumbnailComponent;
    std::unique_ptr<juce::FileChooser> chooser;
    ScopedMessageBox messageBox;
    juce::AudioDeviceManager deviceManager;
    juce::AudioFormatManager formatManager;
    juce::AudioSourcePlayer sourcePlayer;
    RealtimeCallback realtimeCallback { sourcePlayer }; // what the device calls: the source player, on a real-time thread
    bool isPlaying = false;
    bool isPaused = false; // stopped by pausePlayback(), where it was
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
    std::string rightScaleTexts[10] { "0", "-10", "-20", "-30", "-40", "-50", "-60", "-70", "-80", "-100" };
    juce::Label rightScaleLabels[10];
    int frequencies[11] { 30, 250, 500, 1000, 2000, 3000, 5000, 8000, 12000, 16000, 20000 };
    juce::Label frequencyLabels[11];
    std::string leftScaleTexts[10] { "0", "-10", "-20", "-30", "-40", "-50", "-60", "-70", "-80", "-100" };
    juce::Label leftScaleLabels[10];

    // Space, Ctrl+O, Left, Right and Home, wherever the focus is in the window.
    PlayerKeys keys { *this,
                      { &loadButton, &playButton, &filterBox, &volumeSlider, &cutoffSlider, &thumbnailComponent },
                      { [this] { togglePlayback(); },
                        [this] { openFileChooser(); },
                        [this] (double seconds) { if (transport != nullptr) movePlayPosition (transport->getCurrentPosition() + seconds); },
                        [this] { movePlayPosition (0.0); } } };

    juce::Colour getPanelBackground() const;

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

    /** After a chosen file's load: the waveform shows it, or the error box says it cannot be played. */
    void showLoadResult (bool loaded);
    void showLoadError();
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void setPlayButtonLook (bool playing);
    void giveTransportItsSource();

    /** After a seek: the output drops what it held and the new place fades in. */
    void dropWhatTheOutputHolds();

    /** The displays and the play-head look again for what is heard within milliseconds. */
    void showHeardSoon();

    /** A seek has moved the play position: told to those listening for changes. */
    void positionJumped();

    /** The displays' ticks, the spectrum's and the meters' of the chain on show and the play-head's. */
    std::array<DisplayTimer*, 6> getDisplayTimers();

    /** While playing, the displays follow the transport and their ticks never stop; otherwise
        each ticks until what it shows has settled. */
    void setDisplaysFollowing (bool shouldFollow);

    /** Something on screen can move (a device started, a file was loaded): the displays tick. */
    void wakeDisplays();

    /** Once nothing plays and every display has settled, the output rests: the sound server
        holds no running stream of ours, and can suspend the sound card. */
    void restWhenSettled();

    /** Ends the output's rest. */
    void wakeOutput();

    juce::AudioIODeviceCallback* registeredCallback = nullptr; // what the device calls; removed as it was added

    ReadAheadRest readAheadRest { *this }; // holds the read-ahead thread still while the output rests
    SilenceFeeder silenceFeeder;           // lets the displays of a chain left without a device fall
    bool transportHasSource = false;
    OpenedFile::Ptr loadedFile;
    int loadCount = 0;
    int positionJumps = 0;

    // The panel minus the spectrum's opaque field, which paint() leaves to the spectrum; set
    // by resized(), since neither changes while the panel keeps its size.
    juce::RectangleList<int> backgroundBesideSpectrum;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioPlayerComponent)
};
