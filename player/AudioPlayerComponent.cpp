#include "player/AudioPlayerComponent.h"
#include "device/CallbackTimer.h"
#include "device/OutputDevice.h"
#include "device/OutputDeviceType.h"
#include "formats/TagText.h"
#include "formats/CheckedAudioFormat.h"
#include "formats/CheckedAudioFormatReader.h"
#include "layout/PanelLayout.h"
#include "player/LoadTimingReport.h"
#include "player/PlayableFiles.h"
#include "timing/OutputClock.h"

namespace
{
    juce::String frequencyText (int frequency)
    {
        const auto f = (float) frequency;

        if (f >= 1000.0f)
            return juce::String (f / 1000.0f) + "k";

        return juce::String (frequency);
    }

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
      thumbnailComponent (deviceManager, formatManager)
{
    // The program's own output comes first (the desktop's sound server, or ALSA's default);
    // JUCE's ALSA device is there only for when none of it opens. A missing output device is not
    // an error here: nothing is heard, everything else works.
    deviceManager.addAudioDeviceType (std::make_unique<OutputDeviceType> (OutputClock::instance()));
    deviceManager.addAudioDeviceType (std::unique_ptr<juce::AudioIODeviceType> (juce::AudioIODeviceType::createAudioIODeviceType_ALSA()));
    juce::AudioDeviceManager::AudioDeviceSetup preferred;
    preferred.bufferSize = deviceBufferSize;
    deviceManager.initialise (0, 2, nullptr, false, {}, &preferred);

    if (deviceManager.getCurrentAudioDevice() == nullptr)
        deviceManager.setCurrentAudioDeviceType ("ALSA", true);
    // The basic formats, each behind header and sample checks, so no file can crash or hang a decoder.
    CheckedAudioFormat::registerBasicFormats (formatManager);
    registeredCallback = CallbackTimer::around (realtimeCallback); // timed only when ARDAVEL_CALLBACK_STATS is set
    deviceManager.addAudioCallback (registeredCallback);
    deviceManager.addChangeListener (this); // a device that opens later gets the loaded file

    rebuildChain();
    startThread();

    // The silence fed after a failed load moves the displays, whose ticks may have settled.
    silenceFeeder.onFed = [this] { wakeDisplays(); };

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
    volumeSlider.setValue (100.0, juce::sendNotificationAsync);
    volumeSlider.setPopupDisplayEnabled (true, true, this, 2000);

    // A combo box does not draw with this colour id; it is kept so that a look-and-feel
    // that does can show the box in the panel's colour.
    filterBox.setColour (juce::TextButton::buttonColourId, getPanelBackground());
    filterBox.addItem ("Low Pass", DSPProcessBase::lowPass);
    filterBox.addItem ("High Pass", DSPProcessBase::highPass);
    filterBox.addItem ("Band Pass", DSPProcessBase::bandPass);
    filterBox.setSelectedId (DSPProcessBase::lowPass, juce::sendNotificationAsync);
    addAndMakeVisible (filterBox);

    cutoffSlider.setRange (0.0, 20000.0, 1.0);
    cutoffSlider.setValue (20000.0, juce::sendNotificationAsync);

    loadButton.onClick = [this] { openFileChooser(); };
    playButton.onClick = [this] { togglePlayback(); };
    volumeSlider.onValueChange = [this] {
        chain->setVolume (volumeSlider.getValue());
        sendChangeMessage();
    };
    filterBox.onChange = [this] { chain->setFilterType (filterBox.getSelectedId()); };
    cutoffSlider.onValueChange = [this] { chain->setCutoff (cutoffSlider.getValue()); };

    addAndMakeVisible (thumbnailComponent);
    thumbnailComponent.onSeek = [this] {
        dropWhatTheOutputHolds();
        positionJumped();
    };

    setLabel (*this, cutoffLabel, "Cut-off", 18.0f);
    setLabel (*this, volumeLabel, "Vol", 10.0f);
    setLabel (*this, peakLabel, "Peak", 13.0f);
    setLabel (*this, rmsLeftLabel, "RMS", 11.0f);
    setLabel (*this, rmsRightLabel, "RMS", 11.0f);
    setLabel (*this, leftLabel, "L", 13.0f);
    setLabel (*this, rightLabel, "R", 13.0f);
    setLabel (*this, contactLabel, "Ardavel", 14.0f); // zero-sized: never seen

    for (int i = 0; i < 10; ++i)
        setLabel (*this, rightScaleLabels[i], rightScaleTexts[i], 11.0f);

    for (int k = 0; k < 11; ++k)
        setLabel (*this, frequencyLabels[k], frequencyText (frequencies[k]), 11.0f);

    for (int i = 0; i < 10; ++i)
        setLabel (*this, leftScaleLabels[i], leftScaleTexts[i], 11.0f);
}

AudioPlayerComponent::~AudioPlayerComponent()
{
    signalThreadShouldExit();
    readAheadRest.wake();
    notify(); // wake the read-ahead thread from its idle wait so it sees the request at once
    deviceManager.removeChangeListener (this);
    stopPlayback();
    deviceManager.removeAudioCallback (registeredCallback);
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
    g.setColour (getPanelBackground());

    // Whether the chain's spectrum is already this panel's child, asked without isShowing(): a
    // paint is not minimised, and on X11 asking the window would be a round trip every frame.
    if (chain->spectrum.getParentComponent() == this && chain->spectrum.isVisible())
    {
        // The spectrum's field is painted over with black at once: no background under it.
        g.fillRectList (backgroundBesideSpectrum);

        chain->spectrum.drawSpectrum (g);
        return;
    }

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
    backgroundBesideSpectrum = getLocalBounds();
    backgroundBesideSpectrum.subtract (chain->spectrum.getOpaqueFieldPixels());
    chain->rmsMeterLeft.setBounds (PanelLayout::rmsMeterLeft);
    chain->peakMeterLeft.setBounds (PanelLayout::peakMeterLeft);
    chain->peakMeterRight.setBounds (PanelLayout::peakMeterRight);
    chain->rmsMeterRight.setBounds (PanelLayout::rmsMeterRight);

    for (int i = 0; i < 10; ++i)
    {
        const auto y = (int) ((float) i * PanelLayout::scaleStep + PanelLayout::scaleTop);
        const auto indent = i == 0 ? PanelLayout::scaleFirstIndent : (i == 9 ? PanelLayout::scaleLastIndent : 0);
        rightScaleLabels[i].setBounds (PanelLayout::rightScaleX + indent, y, PanelLayout::scaleLabelWidth, PanelLayout::scaleLabelHeight);
        leftScaleLabels[i].setBounds (PanelLayout::leftScaleX + indent, y, PanelLayout::scaleLabelWidth, PanelLayout::scaleLabelHeight);
    }

    const auto& bandFrequencies = SpectrumComponent::bandFrequencies;

    for (int k = 0; k < 11; ++k)
    {
        const auto* found = std::find (std::begin (bandFrequencies), std::end (bandFrequencies), frequencies[k]);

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
    if (chooser != nullptr)
        return;

    chooser = std::make_unique<juce::FileChooser> ("Select an audio file...", juce::File(), PlayableFiles::chooserPatterns(), true, false, nullptr);
    chooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                          [this] (const juce::FileChooser& fc) { fileChosen (fc); });
}

void AudioPlayerComponent::fileChosen (const juce::FileChooser& fileChooser)
{
    LoadTimingReport::note ("file chosen");
    const auto results = fileChooser.getURLResults();

    if (! results.isEmpty())
        fileChosen (results.getReference (0));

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

void AudioPlayerComponent::showLoadResult (bool loaded)
{
    if (loaded)
        thumbnailComponent.setFile (loadedFile);
    else
        showLoadError();
}

void AudioPlayerComponent::showLoadError()
{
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
    // A chosen file stops what plays before it is known whether it can be played.
    const auto hadFile = unloadFile();
    auto prepared = name.has_value() ? prepareFile (*name) : PreparedFile {};

    // The reader of the file that played goes once another file has been opened in its place.
    if (prepared.file != nullptr)
        reader = nullptr;

    if (prepared.reader == nullptr)
    {
        refuseFile (hadFile);
        return false;
    }

    installFile (std::move (prepared));
    return true;
}

bool AudioPlayerComponent::loadIfPlayable (const FileName& name)
{
    auto prepared = prepareFile (name);

    if (prepared.reader == nullptr)
        return false;

    unloadFile();
    installFile (std::move (prepared));
    thumbnailComponent.setFile (loadedFile);
    return true;
}

AudioPlayerComponent::PreparedFile AudioPlayerComponent::prepareFile (const FileName& name)
{
    PreparedFile prepared;

    // Opened once, by the name: the decoder and the waveform read this descriptor, so nothing
    // put in the file's place later (a FIFO, another file) is read or can block.
    prepared.file = OpenedFile::open (name);

    if (prepared.file == nullptr)
        return prepared;

    std::unique_ptr<juce::AudioFormatReader> opened (formatManager.createReaderFor (prepared.file->createInputStream()));

    // A file with no frames has nothing to play or show.
    if (opened == nullptr || opened->lengthInSamples <= 0)
        return prepared;

    // Random bytes can pass for MP3 and decode to values far beyond full scale: refuse them.
    if (auto* checked = dynamic_cast<CheckedAudioFormatReader*> (opened.get()))
        if (! checked->startsWithPlausibleAudio (3.0))
            return prepared;

    prepared.reader = std::move (opened);
    return prepared;
}

bool AudioPlayerComponent::unloadFile()
{
    readAheadRest.wake(); // the new file is read ahead at once
    stopPlayback();
    sourcePlayer.setSource (nullptr);
    chain->inputSource = nullptr; // the chain stays on show after a failed load; its transport goes now
    thumbnailComponent.setTransportSource (nullptr);
    transport = nullptr;
    transportHasSource = false;
    convertedSource = nullptr;
    readerSource = nullptr;

    const auto hadFile = loadedFile != nullptr;
    loadedFile = nullptr;
    return hadFile;
}

void AudioPlayerComponent::refuseFile (bool hadFile)
{
    if (hadFile)
        sendChangeMessage();

    // A file that cannot be played leaves the chain on show with nothing to play: it is fed
    // silence, as a device would feed it, so that its displays fall as on any silence.
    if (auto* device = deviceManager.getCurrentAudioDevice())
        silenceFeeder.start (*chain, device->getCurrentSampleRate(), device->getCurrentBufferSizeSamples(),
                             [this, fed = chain.get()] { return chain.get() == fed && sourcePlayer.getCurrentSource() == nullptr; });
}

void AudioPlayerComponent::installFile (PreparedFile prepared)
{
    reader = std::move (prepared.reader);
    readerSource = std::make_unique<juce::AudioFormatReaderSource> (reader.get(), false);
    rebuildChain();
    resized();
    loadedFile = std::move (prepared.file);
    ++loadCount;

    if (auto* output = getOutputDevice())
        output->setMediaName (getLoadedTitle());

    sendChangeMessage();
}

void AudioPlayerComponent::togglePlayback()
{
    if (isPlaying)
    {
        // What the output holds would play on for its whole delay: Stop is heard at once. The
        // transport stops first (it returns once it has made its faded last block), then the
        // output drops what it holds, faded block and all: every block made after the request
        // is silence, however soon the woken output makes it.
        stopPlayback();
        OutputClock::instance().requestDrop();
        showHeardSoon();
        return;
    }

    startPlayback();
}

void AudioPlayerComponent::startPlayback()
{
    if (isPlaying || readerSource == nullptr)
        return;

    const auto position = transport->getCurrentPosition();

    if (position >= transport->getLengthInSeconds() || position < 0.0)
        transport->setPosition (0.0);

    {
        // The silence the output holds is dropped, so the file is heard without waiting behind
        // it. Started and asked for with no block under way: the first block made after the
        // request (which the woken output makes at once) is the file's first, and no block of the
        // file is dropped with the silence.
        const juce::ScopedLock sl (deviceManager.getAudioCallbackLock());
        transport->start();
        OutputClock::instance().requestDrop();
    }

    isPlaying = true;
    isPaused = false;
    setPlayButtonLook (true);
    setDisplaysFollowing (true);
    showHeardSoon();

    // After the drop was asked for: the block the output made before its rest is not written.
    wakeOutput();
    sendChangeMessage();
}

void AudioPlayerComponent::pausePlayback()
{
    if (! isPlaying)
        return;

    // As Stop, heard at once; the transport, which has read ahead of the listener by the
    // output's delay, goes back to the place heard, so nothing is skipped when it goes on.
    const auto heard = getPlayPosition();
    isPlaying = false;
    isPaused = true;
    setDisplaysFollowing (false);
    transport->stop();
    OutputClock::instance().requestDrop(); // after the stop, as for Stop
    transport->setPosition (heard);
    setPlayButtonLook (false);
    showHeardSoon();
    sendChangeMessage();
}

double AudioPlayerComponent::getPlayPosition() const
{
    if (transport == nullptr || ! transportHasSource)
        return 0.0;

    auto position = 0.0;

    if (isPlaying && OutputClock::instance().heardPlayPosition (transport.get(), OutputClock::now(), position))
        return position;

    return transport->getCurrentPosition();
}

void AudioPlayerComponent::positionJumped()
{
    ++positionJumps;
    sendChangeMessage();
}

void AudioPlayerComponent::showHeardSoon()
{
    // A new place is read ahead at once, rested or not.
    readAheadRest.wake();
    chain->showHeardSoon();
    thumbnailComponent.showHeardSoon();
}

std::array<DisplayTimer*, 6> AudioPlayerComponent::getDisplayTimers()
{
    return { &chain->spectrum, &chain->peakMeterLeft, &chain->peakMeterRight, &chain->rmsMeterLeft, &chain->rmsMeterRight, &thumbnailComponent };
}

void AudioPlayerComponent::setDisplaysFollowing (bool shouldFollow)
{
    for (auto* display : getDisplayTimers())
    {
        display->setFollowing (shouldFollow);
        display->wake();
    }
}

void AudioPlayerComponent::wakeDisplays()
{
    readAheadRest.wake();

    for (auto* display : getDisplayTimers())
        display->wake();
}

void AudioPlayerComponent::restWhenSettled()
{
    if (isPlaying)
        return;

    for (auto* display : getDisplayTimers())
        if (! display->isSettled())
            return;

    if (auto* output = getOutputDevice())
        output->setResting (true);

    readAheadRest.rest();
}

void AudioPlayerComponent::wakeOutput()
{
    readAheadRest.wake();

    if (auto* output = getOutputDevice())
        output->setResting (false);
}

OutputDevice* AudioPlayerComponent::getOutputDevice() const
{
    return dynamic_cast<OutputDevice*> (deviceManager.getCurrentAudioDevice());
}

juce::String AudioPlayerComponent::getLoadedTitle() const
{
    if (loadedFile == nullptr)
        return {};

    if (reader != nullptr)
    {
        const auto tag = reader->metadataValues.getValue (juce::OggVorbisAudioFormat::id3title, {}).trim();

        if (tag.isNotEmpty())
            return TagText::fromUtf8 (tag.toRawUTF8(), tag.getNumBytesAsUTF8());
    }

    return juce::String::fromUTF8 (loadedFile->getName().displayBaseName().c_str());
}

void AudioPlayerComponent::dropWhatTheOutputHolds()
{
    // Called with the device's callback lock held, so no block is under way: the first block made
    // after the seek is the first one written after the drop, and it fades in.
    OutputClock::instance().requestDrop();
    chain->fadeInNextBlock();
    showHeardSoon();
}

void AudioPlayerComponent::movePlayPosition (double seconds)
{
    if (readerSource == nullptr || ! transportHasSource)
        return;

    const auto target = juce::jlimit (0.0, transport->getLengthInSeconds(), seconds);

    {
        const juce::ScopedLock sl (deviceManager.getAudioCallbackLock());
        transport->setPosition (target);
        dropWhatTheOutputHolds();
    }

    positionJumped();
}

void AudioPlayerComponent::stopPlayback()
{
    const auto changed = isPlaying || isPaused;
    isPlaying = false;
    isPaused = false;
    setDisplaysFollowing (false);

    if (transport == nullptr)
        return;

    transport->stop();
    transport->setPosition (0.0);
    setPlayButtonLook (false);

    if (changed)
        sendChangeMessage();
}

void AudioPlayerComponent::setPlayButtonLook (bool playing)
{
    playButton.setButtonText (playing ? "Stop" : "Play");
    playButton.setColour (juce::TextButton::buttonColourId, juce::Colour (playing ? PanelLayout::stopLookButton : PanelLayout::playLookButton));
    playButton.setColour (juce::TextButton::textColourOffId, juce::Colour (playing ? PanelLayout::stopLookText : PanelLayout::playLookText));
}

void AudioPlayerComponent::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source == &deviceManager)
    {
        giveTransportItsSource();

        // A device opened anew is told what plays; it starts awake, and rests again once the
        // displays it moves have settled.
        if (auto* output = getOutputDevice())
            output->setMediaName (getLoadedTitle());

        wakeDisplays();
        return;
    }

    // Starting and stopping send messages too; the one that matters is the transport having
    // stopped by itself at the end of its source. By the time it arrives the position may
    // have been moved back (a drag, Left or Home), so what counts is that it no longer plays
    // while the panel still does.
    if (isPlaying && transport != nullptr && transportHasSource && ! transport->isPlaying())
        stopPlayback();
}

//==============================================================================
void AudioPlayerComponent::rebuildChain()
{
    if (transport == nullptr)
    {
        transport = std::make_unique<juce::AudioTransportSource>();
        transport->addChangeListener (this);
        giveTransportItsSource();
    }

    sourcePlayer.setSource (nullptr);
    chain = nullptr;
    chain = std::make_unique<DSPAudioBlocks> (transport.get());

    // The listener's volume carries over to the new chain, from its first block: a load is no
    // reason to play louder than was asked for.
    chain->setVolume (volumeSlider.getValue());
    sourcePlayer.setSource (chain.get());

    for (auto* display : getDisplayTimers())
    {
        display->setFollowing (isPlaying);
        display->onSettled = [this] { restWhenSettled(); };
    }

    // The new chain is a 20000 Hz low pass: both filter controls say so.
    filterBox.setSelectedId (DSPProcessBase::lowPass, juce::sendNotificationAsync);
    cutoffSlider.setValue (20000, juce::sendNotificationAsync);
}

void AudioPlayerComponent::giveTransportItsSource()
{
    // The read-ahead is sized from the device's rate, so a file loaded while no device runs
    // waits for one; Play pressed meanwhile starts it then.
    auto* device = deviceManager.getCurrentAudioDevice();

    if (transport == nullptr || readerSource == nullptr || device == nullptr)
        return;

    // The file reaches the transport already at the device's rate (converted on the read-ahead
    // thread), so the transport's own interpolating resampler is left with nothing to do. A
    // device reopened at another rate gets a converter for that rate, from the same place:
    // the old one would leave the transport's resampler to convert a second time.
    const auto deviceRate = device->getCurrentSampleRate();

    if (transportHasSource && convertedSource->getOutputRate() == deviceRate)
        return;

    const auto position = transportHasSource ? transport->getCurrentPosition() : 0.0;
    auto converter = std::make_unique<ConvertingAudioSource> (*readerSource, (int) reader->numChannels, reader->sampleRate,
                                                              deviceRate, ChannelFoldDown::speakersOf (*reader));
    transport->setSource (converter.get(),
                          juce::roundToInt (deviceRate),
                          this,
                          deviceRate);
    convertedSource = std::move (converter); // the transport no longer reads the old one
    transport->setPosition (position);

    if (! transportHasSource)
        thumbnailComponent.setTransportSource (transport.get());

    transportHasSource = true;

    if (isPlaying)
        transport->start();
}
