#pragma once

#include "analysis/DisplayTimer.h"
#include "files/OpenedFile.h"
#include "player/ShownThumbnailCache.h"
#include "player/SoleClientRest.h"
#include "timing/DisplayRecheck.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include <tuple>

/** Waveform overview of the loaded file with a play-head that follows the
    transport and a drag-to-seek. The play-head's tick stops itself once the place shown is the
    transport's and nothing plays (DisplayTimer). */
class AudioThumbnailComponent : public juce::Component,
                                public juce::ChangeBroadcaster,
                                public DisplayTimer,
                                private juce::ChangeListener
{
public:
    /** The play-head shows the place heard as the output's clock says. */
    AudioThumbnailComponent (juce::AudioDeviceManager& deviceManager, juce::AudioFormatManager& formatManager, const OutputClock& clock);
    ~AudioThumbnailComponent() override;

    void setTransportSource (juce::AudioTransportSource* newSource);

    /** Shows the local file a file: URL names, opened here. */
    void setFileURL (const juce::URL& url);

    /** Shows a file already opened, read through its descriptor: the player hands over the one
        it plays. The same file, unchanged since it was shown, is not scanned again. */
    void setFile (const OpenedFile::Ptr& file);

    /** The output has just dropped what it held: the play-head looks again for the place heard
        within milliseconds rather than at its next tick. */
    void showHeardSoon();

    void paint (juce::Graphics& g) override;
    void mouseDrag (const juce::MouseEvent& e) override;

    juce::AudioThumbnail thumbnail;

    /** Called on each seek by a drag, with the device's callback lock still held: the panel has
        the output drop what it held, so the jump is heard at once. */
    std::function<void()> onSeek;

    /** Files shown before, kept so that going back to one needs no scan; never the one on show. */
    juce::AudioThumbnailCache& getThumbnailCache() noexcept { return thumbnailCache; }

private:
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void timerCallback() override;
    void resetPosition();

    /** One tick's look at the place heard; true when the play-head stands where the transport
        stands and no quick looks are under way. */
    bool followPlayHead();
    float getPlayHeadX (double fraction) const;
    const juce::Image& getWaveformImage();
    juce::Rectangle<int> getPlayHeadColumns (double fraction) const;
    void repaintForScan();

    juce::AudioDeviceManager& deviceManager;
    const OutputClock& clock;
    juce::AudioFormatManager waveformFormats; // the panel's formats, as the thumbnail can index them
    ShownThumbnailCache thumbnailCache;
    SoleClientRest cacheThreadRest { thumbnailCache.getTimeSliceThread() }; // the cache's thread sleeps between scans
    juce::AudioTransportSource* transportSource = nullptr;
    OpenedFile::Ptr shownFile;
    juce::int64 fileHash = 0; // of the file shown, which changes with its size and time
    double positionFraction = 0.0;

    // The trace as last drawn, and what it was drawn from: source, progress, length and size.
    using WaveformKey = std::tuple<juce::int64, juce::int64, double, int, int>;
    juce::Image waveformImage;
    WaveformKey waveformKey;

    static constexpr int scanRepaintInterval = 40; // ms
    static constexpr int playHeadInterval = 40;    // ms
    juce::uint32 lastScanRepaint = 0;
    bool scanRepaintPending = false;
    DisplayRecheck recheck { clock };

    friend struct AudioThumbnailComponentProbe; // tests run the play-head's timer step

    JUCE_DECLARE_WEAK_REFERENCEABLE (AudioThumbnailComponent)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioThumbnailComponent)
};
