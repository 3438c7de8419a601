#include "player/AudioThumbnailComponent.h"
#include "timing/OutputClock.h"
#include "layout/PanelLayout.h"
#include "player/LoadTimingReport.h"
#include "player/WaveformReaderFormat.h"
#include "framework/JuceWorkaround.h"

#include <cmath>

AudioThumbnailComponent::AudioThumbnailComponent (juce::AudioDeviceManager& deviceManagerToUse,
                                                  juce::AudioFormatManager& formatManager,
                                                  const OutputClock& outputClock)
    : DisplayTimer (playHeadInterval),
      thumbnail (128, waveformFormats, thumbnailCache),
      deviceManager (deviceManagerToUse),
      clock (outputClock),
      thumbnailCache (5)
{
    waveformFormats.registerFormat (std::make_unique<WaveformReaderFormat> (formatManager).release(), true);
    thumbnail.addChangeListener (this);
    startTimer (playHeadInterval);
}

AudioThumbnailComponent::~AudioThumbnailComponent()
{
    thumbnail.removeChangeListener (this);

    // Releases the source while thumbnailCache (declared later, destroyed earlier)
    // still exists: the source unregisters itself from the cache's thread.
    thumbnail.clear();
}

void AudioThumbnailComponent::setTransportSource (juce::AudioTransportSource* newSource)
{
    transportSource = newSource;

    // The timer is started or stopped when this arrives, from whatever transport is set
    // then. The weak reference makes a delivery after the view has gone a no-op.
    struct ResetCallback : public juce::CallbackMessage
    {
        explicit ResetCallback (AudioThumbnailComponent& view) : owner (&view) {}

        void messageCallback() override
        {
            if (auto* view = owner.get())
                view->resetPosition();
        }

        juce::WeakReference<AudioThumbnailComponent> owner;
    };

    (new ResetCallback (*this))->post();
}

void AudioThumbnailComponent::resetPosition()
{
    positionFraction = 0.0;
    repaint();

    if (transportSource != nullptr)
        startTimer (playHeadInterval);
    else
        stopTimer();
}

void AudioThumbnailComponent::setFileURL (const juce::URL& url)
{
    if (const auto name = FileName::fromURL (url))
        if (const auto file = OpenedFile::open (*name))
            setFile (file);
}

void AudioThumbnailComponent::setFile (const OpenedFile::Ptr& file)
{
    if (file == nullptr)
        return;

    const auto hash = file->versionHash();

    // The same file, unchanged on disk since it was shown: nothing to scan.
    if (shownFile != nullptr && hash == fileHash)
        return;

    // The cache keeps no copy of what is shown: the file going out of view is stored now, so
    // that coming back to it needs no scan, and the one coming in leaves the cache if it was there.
    thumbnailCache.setShownHash (hash);

    if (thumbnail.isFullyLoaded() && thumbnail.getTotalLength() > 0.0)
        thumbnailCache.storeThumb (thumbnail, fileHash);

    shownFile = file;
    fileHash = hash;

    thumbnail.setSource (file->createInputSource().release()); // the thumbnail takes ownership

    if (thumbnail.isFullyLoaded())
        thumbnailCache.removeThumb (hash);
}

void AudioThumbnailComponent::showHeardSoon()
{
    if (transportSource == nullptr)
        return;

    recheck.start();
    startTimer (DisplayRecheck::intervalMs);
}

void AudioThumbnailComponent::timerCallback()
{
    stopWhenSettled (followPlayHead());
}

bool AudioThumbnailComponent::followPlayHead()
{
    if (transportSource == nullptr)
        return true;

    // While the thumbnail has no length yet the play-head is not drawn; keep 0 rather
    // than dividing by zero.
    // The place being heard, which trails the transport by what the output holds; the
    // transport's own place until the output has said when anything of it is heard.
    auto position = 0.0;

    if (! clock.heardPlayPosition (transportSource, OutputClock::now() + OutputClock::displayLead, position))
        position = transportSource->getCurrentPosition();

    const auto totalLength = thumbnail.getTotalLength();
    const auto fraction = totalLength > 0.0 ? position / totalLength : 0.0;

    if (recheck.isActive() && ! recheck.lookAgain (recheck.newBlockHeard()))
        startTimer (playHeadInterval);

    if (fraction != positionFraction)
    {
        // The play-head is one pixel wide at a fractional x, so it touches two columns: those of
        // the old place and of the new one are all that change.
        repaint (getPlayHeadColumns (positionFraction));
        repaint (getPlayHeadColumns (fraction));
        positionFraction = fraction;
        return false;
    }

    // A scan still in progress may change the length the place is drawn against.
    return ! recheck.isActive() && position == transportSource->getCurrentPosition() && thumbnail.isFullyLoaded();
}

juce::Rectangle<int> AudioThumbnailComponent::getPlayHeadColumns (double fraction) const
{
    // The columns the one-pixel line touches, inside the border that is drawn over it.
    const auto x = getPlayHeadX (fraction);
    const auto columns = juce::Rectangle<int>::leftTopRightBottom ((int) std::floor (x), 0, (int) std::ceil (x + 1.0f), getHeight());
    return columns.getIntersection (getLocalBounds().reduced (1));
}

float AudioThumbnailComponent::getPlayHeadX (double fraction) const
{
    return (float) (getWidth() * fraction);
}

void AudioThumbnailComponent::paint (juce::Graphics& g)
{
    const auto w = getWidth();
    const auto h = getHeight();

    if (thumbnail.getTotalLength() > 0.0 && w > 0 && h > 0)
    {
        g.drawImageAt (getWaveformImage(), 0, 0);

        g.setColour (juce::Colour (PanelLayout::playHead));
        g.fillRect (juce::Rectangle<float> (getPlayHeadX (positionFraction), 0.0f, 1.0f, (float) h));
    }
    else
    {
        g.fillAll (juce::Colour (PanelLayout::displayField));
        g.setColour (juce::Colour (PanelLayout::waveformTrace));
        g.drawFittedText ("Audio Waveform Window\nPlease load a file...", 0, 0, w, h, juce::Justification::centred, 2);
    }

    g.setColour (juce::Colour (PanelLayout::waveformFrame));
    g.drawRect (getLocalBounds(), 1);
}

const juce::Image& AudioThumbnailComponent::getWaveformImage()
{
    const WaveformKey key { thumbnail.getHashCode(), thumbnail.getNumSamplesFinished(), thumbnail.getTotalLength(), getWidth(), getHeight() };

    // JUCE 7.0.5 workaround: where two filled rectangles meet at the edge of a clip, the software
    // renderer can give a coverage one level off what a whole paint gives, and the trace is one
    // rectangle per column. So the trace is drawn whole, once per change of the waveform, and the
    // play-head's columns are painted from this picture, which also spares the trace every frame.
    ARDAVEL_JUCE_WORKAROUND ("the software renderer's coverage where two filled rectangles meet at a clip's edge");
    if (key != waveformKey || waveformImage.isNull())
    {
        const auto w = getWidth();
        const auto h = getHeight();

        if (waveformImage.getWidth() != w || waveformImage.getHeight() != h)
            waveformImage = juce::Image (juce::Image::RGB, w, h, false);

        juce::Graphics g (waveformImage);
        g.fillAll (juce::Colour (PanelLayout::displayField));
        g.setColour (juce::Colour (PanelLayout::waveformTrace));
        thumbnail.drawChannels (g, { 3, 3, juce::jmax (0, w - 6), juce::jmax (0, h - 6) }, 0.0, thumbnail.getTotalLength(), 1.0f);
        waveformKey = key;
    }

    return waveformImage;
}

void AudioThumbnailComponent::mouseDrag (const juce::MouseEvent& e)
{
    const auto w = getWidth();

    // A zero-width view has no position to map to.
    if (transportSource == nullptr || w <= 0)
        return;

    // The length first: the thumbnail's lock is held by the scan's thread while it stores a
    // finished thumbnail, and the audio thread must not wait for that behind its own lock.
    const auto seconds = juce::jmax (0, e.x) / (double) w * thumbnail.getTotalLength();

    const juce::ScopedLock sl (deviceManager.getAudioCallbackLock());
    transportSource->setPosition (seconds);

    if (onSeek != nullptr)
        onSeek();
}

void AudioThumbnailComponent::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source == &thumbnail)
        repaintForScan();

    if (source == &thumbnail && thumbnail.isFullyLoaded() && thumbnail.getTotalLength() > 0.0)
        LoadTimingReport::note ("waveform complete");
}

void AudioThumbnailComponent::repaintForScan()
{
    // A scan reports every 32768 frames, hundreds of times a second, and each repaint draws all
    // the levels found so far while holding the lock the scan needs to store its next block.
    // So: at once when the thumbnail is complete (or cleared), otherwise at most every 40 ms,
    // the last of a burst later rather than never.
    const auto now = juce::Time::getMillisecondCounter();
    const auto sinceLast = now - lastScanRepaint;

    if (thumbnail.isFullyLoaded() || sinceLast >= (juce::uint32) scanRepaintInterval)
    {
        lastScanRepaint = now;
        repaint();
        return;
    }

    if (scanRepaintPending)
        return;

    scanRepaintPending = true;

    juce::Timer::callAfterDelay (scanRepaintInterval - (int) sinceLast, [view = juce::Component::SafePointer<AudioThumbnailComponent> (this)] {
        if (view != nullptr)
        {
            view->scanRepaintPending = false;
            view->lastScanRepaint = juce::Time::getMillisecondCounter();
            view->repaint();
        }
    });
}
