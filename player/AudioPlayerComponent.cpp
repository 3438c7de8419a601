/*
 * Runs the player's panel: it opens the output device, lays out and paints the controls and
 * displays, and hands file loading, transport changes and processing to helper objects. A chosen
 * file goes through fileLoader and, on success, to the waveform; button presses and the command
 * methods end in transportStates, whose state the panel reports back. The sound chain can be
 * replaced at run time, so code here reaches it through chain at the moment of use, and
 * rebuildChain gives new displays their host, following state and settling callback. The object is
 * also the read-ahead thread, so construction and destruction follow a fixed order.
 */
#include "player/AudioPlayerComponent.h"
#include "device/CallbackTimer.h"
#include "device/OutputDevice.h"
#include "device/OutputDeviceType.h"
#include "formats/CheckedAudioFormat.h"
#include "layout/PanelLayout.h"
#include "player/LoadTimingReport.h"
#include "player/PlayableFiles.h"
#include "timing/OutputClock.h"

namespace
{
    // Values from 1000 up are shown in thousands with a "k", so 2500 becomes "2.5k", while 500
    // stays "500".
    juce::String frequencyText (int frequency)
    {
        const auto f = (float) frequency;

        if (f >= 1000.0f)
            return juce::String (f / 1000.0f) + "k";

        return juce::String (frequency);
    }

    // The text is set without notifying listeners. The parent only shows the label and does not
    // own it, so the label must outlive its use there.
    void setLabel (juce::Component& parent, juce::Label& label, const juce::String& text, float fontHeight)
    {
        label.setText (text, juce::dontSendNotification);
        label.setFont (juce::Font (fontHeight, juce::Font::plain));
        parent.addAndMakeVisible (label);
    }
}

//==============================================================================
AudioPlayerComponent::AudioPlayerComponent()
    : juce::TimeSliceThread ("Audio Player Thread"),
      clock (OutputClock::instance()),
      thumbnailComponent (deviceManager, formatManager, clock)
{
    // The program's own output comes first (the desktop's sound server, or ALSA's default);
    // JUCE's ALSA device is there only for when none of it opens. A missing output device is not
    // an error here: nothing is heard, everything else works.
    deviceManager.addAudioDeviceType (std::make_unique<OutputDeviceType> (clock));
    deviceManager.addAudioDeviceType (std::unique_ptr<juce::AudioIODeviceType> (juce::AudioIODeviceType::createAudioIODeviceType_ALSA()));
    // No inputs, two outputs, no saved state, and no fallback to another device on failure. The
    // buffer size is a preference: the device that opens may settle on a different one.
    juce::AudioDeviceManager::AudioDeviceSetup preferred;
    preferred.bufferSize = deviceBufferSize;
    deviceManager.initialise (0, 2, nullptr, false, {}, &preferred);

    if (deviceManager.getCurrentAudioDevice() == nullptr)
        deviceManager.setCurrentAudioDeviceType ("ALSA", true);
    // The basic formats, each behind header and sample checks, so no file can crash or hang a decoder.
    CheckedAudioFormat::registerBasicFormats (formatManager);
    // The pointer is kept because the destructor must remove exactly what is added here, which
    // need not be realtimeCallback itself.
    registeredCallback = CallbackTimer::around (realtimeCallback); // timed only when ARDAVEL_CALLBACK_STATS is set
    deviceManager.addAudioCallback (registeredCallback);
    deviceManager.addChangeListener (this); // a device that opens later gets the loaded file

    // The chain has to exist before the handlers below, paint and resized can run, as they use it
    // without a null check. It is built while the sliders still have their initial ranges and
    // values, so the values set further down correct it.
    rebuildChain();
    startThread();

    // Every paint covers the whole panel with its opaque background (or the spectrum's black
    // field), so the window's content is not painted underneath it first.
    setOpaque (true);

    addAndMakeVisible (loadButton);
    addAndMakeVisible (playButton);
    addAndMakeVisible (volumeSlider);
    addAndMakeVisible (cutoffSlider);

    loadButton.setColour (juce::TextButton::buttonColourId, getPanelBackground());
    loadButton.setColour (juce::TextButton::textColourOffId, juce::Colour (PanelLayout::loadText));

    setPlayButtonLook (false);

    volumeSlider.setSliderStyle (juce::Slider::Rotary);
    volumeSlider.setTextBoxStyle (juce::Slider::NoTextBox, false, 10, 10);
    volumeSlider.setRange (0.0, 100.0, 1.0);
    // The change is delivered later from the message loop, when onValueChange is already in place.
    // That is how the chain, built with the slider's initial value, gets full volume.
    volumeSlider.setValue (100.0, juce::sendNotificationAsync);
    // With no text box, the popup is where the number can be read, both while dragging and on
    // hovering.
    volumeSlider.setPopupDisplayEnabled (true, true, this, 2000);

    // A combo box does not draw with this colour id; it is kept so that a look-and-feel
    // that does can show the box in the panel's colour.
    filterBox.setColour (juce::TextButton::buttonColourId, getPanelBackground());
    // The item ids are the filter constants themselves, so the selected id goes to the chain
    // without a lookup. A combo box keeps id 0 for "nothing selected", so no constant used here
    // may be 0.
    filterBox.addItem ("Low Pass", DSPProcessBase::lowPass);
    filterBox.addItem ("High Pass", DSPProcessBase::highPass);
    filterBox.addItem ("Band Pass", DSPProcessBase::bandPass);
    // rebuildChain has already asked for this id, but the box had no items then and so no text to
    // show for it.
    filterBox.setSelectedId (DSPProcessBase::lowPass, juce::sendNotificationAsync);
    addAndMakeVisible (filterBox);

    cutoffSlider.setRange (0.0, 20000.0, 1.0);
    // The range must be set first: under a slider's default range of 0 to 10, the 20000 asked for
    // by rebuildChain was cut to 10.
    cutoffSlider.setValue (20000.0, juce::sendNotificationAsync);

    loadButton.onClick = [this] { openFileChooser(); };
    playButton.onClick = [this] { togglePlayback(); };
    // The handlers capture this and not the chain, so after a rebuild they act on the new one. The
    // chain takes 0 to 100 here, whereas getVolume reports 0 to 1; the change message tells
    // listeners of the broadcaster.
    volumeSlider.onValueChange = [this] {
        chain->setVolume (volumeSlider.getValue());
        sendChangeMessage();
    };
    filterBox.onChange = [this] { chain->setFilterType (filterBox.getSelectedId()); };
    cutoffSlider.onValueChange = [this] { chain->setCutoff (cutoffSlider.getValue()); };

    addAndMakeVisible (thumbnailComponent);
    thumbnailComponent.onSeek = [this] { transportStates.seeked(); };

    setLabel (*this, cutoffLabel, "Cut-off", 18.0f);
    setLabel (*this, volumeLabel, "Vol", 10.0f);
    setLabel (*this, peakLabel, "Peak", 13.0f);
    setLabel (*this, rmsLeftLabel, "RMS", 11.0f);
    setLabel (*this, rmsRightLabel, "RMS", 11.0f);
    setLabel (*this, leftLabel, "L", 13.0f);
    setLabel (*this, rightLabel, "R", 13.0f);
    setLabel (*this, contactLabel, "Ardavel", 14.0f); // zero-sized: never seen

    // The text is passed with its length, so it need not end in a null character.
    for (int i = 0; i < 10; ++i)
        setLabel (*this, rightScaleLabels[i], juce::String (scaleTexts[i].data(), scaleTexts[i].size()), 11.0f);

    for (int k = 0; k < 11; ++k)
        setLabel (*this, frequencyLabels[k], frequencyText (frequencies[k]), 11.0f);

    for (int i = 0; i < 10; ++i)
        setLabel (*this, leftScaleLabels[i], juce::String (scaleTexts[i].data(), scaleTexts[i].size()), 11.0f);
}

// Teardown goes from the users to what they use: first the thread is told to leave, then device
// changes and the audio callback are cut off, and only after the wait for the thread is the source
// taken from the player.
AudioPlayerComponent::~AudioPlayerComponent()
{
    // The request must come before both wake-ups; a thread woken earlier could find no reason to
    // leave and go back to waiting.
    signalThreadShouldExit();
    outputRest.wakeReadAhead();
    notify(); // wake the read-ahead thread from its idle wait so it sees the request at once
    deviceManager.removeChangeListener (this);
    stopPlayback();
    deviceManager.removeAudioCallback (registeredCallback);
    // Waits ten seconds at most, and returns as soon as the thread has ended.
    waitForThreadToExit (10000);
    sourcePlayer.setSource (nullptr);
}

juce::Colour AudioPlayerComponent::getPanelBackground() const
{
    return getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId).darker (0.4f);
}

//==============================================================================
void AudioPlayerComponent::paint (juce::Graphics& g)
{
    // Set before the branch, since both ways of filling the background use this colour.
    g.setColour (getPanelBackground());

    // Whether the chain's spectrum is already this panel's child, asked without isShowing(): a
    // paint is not minimised, and on X11 asking the window would be a round trip every frame.
    if (chain->spectrum.getParentComponent() == this && chain->spectrum.isVisible())
    {
        // The spectrum's field is painted over with black at once: no background under it.
        g.fillRectList (backgroundBesideSpectrum);

        // The graphics context is still the panel's, with its origin at the panel's top left
        // corner and not at the spectrum's.
        chain->spectrum.drawSpectrum (g);
        return;
    }

    // Until the spectrum is a child it is not drawn here, so its field needs background too, or an
    // opaque panel would leave those pixels unpainted.
    g.fillRect (getLocalBounds());

    // A new chain's displays are nobody's children yet: adopt them; they are drawn from the next paint on.
    addAndMakeVisible (chain->spectrum);
    addAndMakeVisible (chain->peakMeterLeft);
    addAndMakeVisible (chain->peakMeterRight);
    addAndMakeVisible (chain->rmsMeterLeft);
    addAndMakeVisible (chain->rmsMeterRight);
}

void AudioPlayerComponent::resized()
{
    playButton.setBounds (PanelLayout::playButton);
    loadButton.setBounds (PanelLayout::loadButton);
    filterBox.setBounds (PanelLayout::filterBox);
    volumeSlider.setBounds (PanelLayout::volumeSlider);
    cutoffSlider.setBounds (PanelLayout::cutoffSlider);
    thumbnailComponent.setBounds (PanelLayout::waveform);

    chain->spectrum.setBounds (PanelLayout::spectrum);
    // Worked out after the spectrum has its bounds, because its field depends on them. Pixels
    // taken out of this list get no background in paint, so the spectrum must cover every one of
    // them.
    backgroundBesideSpectrum = getLocalBounds();
    backgroundBesideSpectrum.subtract (chain->spectrum.getOpaqueFieldPixels());
    chain->rmsMeterLeft.setBounds (PanelLayout::rmsMeterLeft);
    chain->peakMeterLeft.setBounds (PanelLayout::peakMeterLeft);
    chain->peakMeterRight.setBounds (PanelLayout::peakMeterRight);
    chain->rmsMeterRight.setBounds (PanelLayout::rmsMeterRight);

    for (int i = 0; i < 10; ++i)
    {
        // Each position is computed from the index and cut to whole pixels once, so a fractional
        // step does not add up rounding errors down the scale.
        const auto y = (int) ((float) i * PanelLayout::scaleStep + PanelLayout::scaleTop);
        // Only the first and the last of the ten labels are shifted sideways.
        const auto indent = i == 0 ? PanelLayout::scaleFirstIndent : (i == 9 ? PanelLayout::scaleLastIndent : 0);
        rightScaleLabels[i].setBounds (PanelLayout::rightScaleX + indent, y, PanelLayout::scaleLabelWidth, PanelLayout::scaleLabelHeight);
        leftScaleLabels[i].setBounds (PanelLayout::leftScaleX + indent, y, PanelLayout::scaleLabelWidth, PanelLayout::scaleLabelHeight);
    }

    const auto& bandFrequencies = SpectrumComponent::bandFrequencies;

    for (int k = 0; k < 11; ++k)
    {
        // The label belongs under the band with the same frequency, so the band's index sets its
        // x: index 4 lands four steps right of frequencyLeft. The match is exact, not nearest.
        const auto* found = std::find (std::begin (bandFrequencies), std::end (bandFrequencies), frequencies[k]);

        // A frequency that is not among the bands gets no bounds here; a label that never had any
        // stays zero-sized and unseen.
        if (found != std::end (bandFrequencies))
        {
            const auto l = (int) std::distance (std::begin (bandFrequencies), found);
            frequencyLabels[k].setBounds ((int) ((float) l * PanelLayout::frequencyStep + PanelLayout::frequencyLeft), PanelLayout::frequencyTop,
                                          PanelLayout::scaleLabelWidth, PanelLayout::scaleLabelHeight);
        }
    }

    cutoffLabel.setBounds (PanelLayout::cutoffLabel);
    volumeLabel.setBounds (PanelLayout::volumeLabel);
    peakLabel.setBounds (PanelLayout::peakLabel);
    rmsLeftLabel.setBounds (PanelLayout::rmsLeftLabel);
    rmsRightLabel.setBounds (PanelLayout::rmsRightLabel);
    leftLabel.setBounds (PanelLayout::leftLabel);
    rightLabel.setBounds (PanelLayout::rightLabel);
}

//==============================================================================
void AudioPlayerComponent::openFileChooser()
{
    // A chooser that still exists means its dialog is open, so another press is ignored.
    if (chooser != nullptr)
        return;

    // Launching returns at once, so the chooser is held in a member to stay alive until its
    // callback.
    chooser = std::make_unique<juce::FileChooser> ("Select an audio file...", juce::File(), PlayableFiles::chooserPatterns(), true, false, nullptr);
    chooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                          [this] (const juce::FileChooser& fc) { fileChosen (fc); });
}

void AudioPlayerComponent::fileChosen (const juce::FileChooser& fileChooser)
{
    LoadTimingReport::note ("file chosen");
    const auto results = fileChooser.getURLResults();

    // A cancelled dialog gives no results: the loaded file stays and no error is shown.
    if (! results.isEmpty())
        fileChosen (results.getReference (0));

    // Clearing it also lets the load button open a new dialog.
    chooser = nullptr; // the chooser has finished with itself before calling back
}

void AudioPlayerComponent::fileChosen (const juce::URL& url)
{
    showLoadResult (loadAudioURL (url));
}

void AudioPlayerComponent::fileChosen (const std::optional<FileName>& name)
{
    showLoadResult (loadFile (name));
}

// On failure the waveform is not touched and keeps what it was showing.
void AudioPlayerComponent::showLoadResult (bool loaded)
{
    if (loaded)
        thumbnailComponent.setFile (fileLoader.getLoadedFile());
    else
        showLoadError();
}

void AudioPlayerComponent::showLoadError()
{
    // The box is shown without blocking, and closes when its handle is destroyed, so the handle is
    // kept in a member. A second error replaces the first one's box.
    messageBox = ScopedMessageBox::showScopedAsync (juce::MessageBoxOptions()
                                                        .withIconType (juce::MessageBoxIconType::WarningIcon)
                                                        .withTitle ("Error loading file")
                                                        .withMessage ("Unable to load audio file")
                                                        .withButton ("OK"),
                                                    nullptr);
}

bool AudioPlayerComponent::loadAudioURL (const juce::URL& url)
{
    // Only local files, named by the bytes the URI spells.
    return loadFile (FileName::fromURL (url));
}

bool AudioPlayerComponent::loadFile (const std::optional<FileName>& name)
{
    return fileLoader.loadFile (name);
}

// Unlike the fileChosen paths, a refusal is only returned to the caller, with no message box.
bool AudioPlayerComponent::loadIfPlayable (const FileName& name)
{
    if (! fileLoader.loadIfPlayable (name))
        return false;

    thumbnailComponent.setFile (fileLoader.getLoadedFile());
    return true;
}

//==============================================================================
void AudioPlayerComponent::togglePlayback()
{
    transportStates.toggle();
}

void AudioPlayerComponent::startPlayback()
{
    transportStates.start();
}

void AudioPlayerComponent::pausePlayback()
{
    transportStates.pause();
}

void AudioPlayerComponent::stopPlayback()
{
    transportStates.stop();
}

void AudioPlayerComponent::movePlayPosition (double seconds)
{
    transportStates.seek (seconds);
}

double AudioPlayerComponent::getPlayPosition() const
{
    return transportStates.getPlayPosition();
}

OutputDevice* AudioPlayerComponent::getOutputDevice() const
{
    return outputRest.getOutputDevice();
}

void AudioPlayerComponent::setWindowSeen (bool seen)
{
    // Remembered even when no device is open, because changeListenerCallback applies it to a
    // device that opens later.
    windowSeen = seen;

    if (auto* output = getOutputDevice())
        output->setRelaxed (! windowSeen);
}

//==============================================================================
void AudioPlayerComponent::play()
{
    startPlayback();
}

void AudioPlayerComponent::pause()
{
    pausePlayback();
}

// The toggle is used only while playing; from pause or stop, stopPlayback is called directly.
void AudioPlayerComponent::stop()
{
    // As the window's Stop: heard at once, and back to the start.
    if (isPlaying)
        togglePlayback();
    else
        stopPlayback();
}

void AudioPlayerComponent::seek (double seconds)
{
    movePlayPosition (seconds);
}

// A gain of 0.5 puts the knob at 50. The slider limits and rounds to its range and whole steps, so
// 1.5 gives 100 and 0.333 gives 33, which getVolume reports as 0.33. The notification is
// synchronous, so the chain has the new volume on return; an unchanged value notifies nobody.
void AudioPlayerComponent::setVolume (double gain)
{
    // The knob turns as if by hand; its change is told from there.
    volumeSlider.setValue (gain * 100.0, juce::sendNotificationSync);
}

bool AudioPlayerComponent::open (const FileName& name)
{
    return loadIfPlayable (name);
}

PlaybackCommands::Status AudioPlayerComponent::getStatus() const
{
    if (isPlaying)
        return Status::playing;

    return transportStates.isPaused() ? Status::paused : Status::stopped;
}

bool AudioPlayerComponent::isLoaded() const
{
    return fileLoader.isLoaded();
}

double AudioPlayerComponent::getLength() const
{
    // The check comes first because reader may only be used with a file loaded. For example,
    // 441000 samples at 44100 Hz give 10.0 seconds.
    return isLoaded() ? (double) reader->lengthInSamples / reader->sampleRate : 0.0;
}

double AudioPlayerComponent::getVolume() const
{
    return volumeSlider.getValue() / 100.0;
}

juce::String AudioPlayerComponent::getTrackTitle() const
{
    return fileLoader.getTitle();
}

juce::String AudioPlayerComponent::getTrackTag (const char* key) const
{
    return fileLoader.getTag (key);
}

std::string AudioPlayerComponent::getTrackUri() const
{
    const auto& file = fileLoader.getLoadedFile();
    // With no file loaded the URI is an empty string.
    return file != nullptr ? file->getName().toUri() : std::string();
}

int AudioPlayerComponent::getLoadCount() const
{
    return fileLoader.getLoadCount();
}

int AudioPlayerComponent::getPositionJumps() const
{
    return transportStates.getPositionJumps();
}

juce::ChangeBroadcaster& AudioPlayerComponent::getChangeBroadcaster()
{
    return *this;
}

//==============================================================================
void AudioPlayerComponent::showHeardSoon()
{
    // A new place is read ahead at once, rested or not.
    outputRest.wakeReadAhead();
    chain->showHeardSoon();
    thumbnailComponent.showHeardSoon();
}

// Five of the pointers lead into the current chain, so the list is made anew on each call; one
// kept across a rebuild would point at the old chain's displays.
OutputRest::Displays AudioPlayerComponent::getDisplayTimers()
{
    return { &chain->spectrum, &chain->peakMeterLeft, &chain->peakMeterRight, &chain->rmsMeterLeft, &chain->rmsMeterRight, &thumbnailComponent };
}

void AudioPlayerComponent::setDisplayHost (DisplayTimer::Host* host)
{
    // Kept so that rebuildChain can pass the same host to the displays of a later chain.
    displayHost = host;

    for (auto* display : getDisplayTimers())
        display->setHost (host);
}

void AudioPlayerComponent::setDisplaysFollowing (bool shouldFollow)
{
    for (auto* display : getDisplayTimers())
    {
        // The state is set before the wake-up, so a woken display already finds the new value.
        display->setFollowing (shouldFollow);
        display->wake();
    }
}

void AudioPlayerComponent::wakeDisplays()
{
    outputRest.wakeReadAhead();

    for (auto* display : getDisplayTimers())
        display->wake();
}

// Changes only the look; playback state is neither read nor altered here.
void AudioPlayerComponent::setPlayButtonLook (bool playing)
{
    playButton.setButtonText (playing ? "Stop" : "Play");
    playButton.setColour (juce::TextButton::buttonColourId, juce::Colour (playing ? PanelLayout::stopLookButton : PanelLayout::playLookButton));
    playButton.setColour (juce::TextButton::textColourOffId, juce::Colour (playing ? PanelLayout::stopLookText : PanelLayout::playLookText));
}

// Anything other than the device manager is taken to be the transport.
void AudioPlayerComponent::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source == &deviceManager)
    {
        chainBuilder.giveTransportItsSource();

        // A device opened anew is told what plays; it starts awake, and rests again once the
        // displays it moves have settled.
        if (auto* output = getOutputDevice())
        {
            output->setMediaName (fileLoader.getTitle());
            output->setRelaxed (! windowSeen);
        }

        wakeDisplays();
        // A device change ends here, so it is not also handled as a change of the transport.
        return;
    }

    transportStates.transportChanged();
}

//==============================================================================
void AudioPlayerComponent::rebuildChain()
{
    // The volume carries over from the knob to the new chain, while the filter starts again from
    // its defaults.
    chainBuilder.rebuildChain (volumeSlider.getValue());

    for (auto* display : getDisplayTimers())
    {
        // A new chain's displays know none of this yet. The waveform outlives the chain and simply
        // gets the same settings again.
        display->setFollowing (isPlaying);
        display->setHost (displayHost);
        // The list is fetched when the display settles, not captured now, so it matches the chain
        // in use at that time.
        display->onSettled = [this] { outputRest.restWhenSettled (isPlaying, getDisplayTimers()); };
    }

    // The new chain is a 20000 Hz low pass: both filter controls say so.
    filterBox.setSelectedId (DSPProcessBase::lowPass, juce::sendNotificationAsync);
    cutoffSlider.setValue (20000, juce::sendNotificationAsync);
}
