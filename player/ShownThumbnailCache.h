#pragma once

#include <juce_audio_utils/juce_audio_utils.h>

#include <atomic>

/** The waveform view's thumbnail cache, which never holds a copy of the thumbnail on show.

    The view's thumbnail already holds the shown file's levels (one byte pair per channel per
    128 frames: 5 MB for an hour of stereo), so a second copy in the cache would only double
    that. A thumbnail stored under the shown hash (the framework stores each one as its scan
    finishes) is dropped at once; the view stores the shown thumbnail itself just before it
    shows another file, so going back to it still needs no scan.
*/
class ShownThumbnailCache : public juce::AudioThumbnailCache
{
public:
    explicit ShownThumbnailCache (int maxNumThumbs);
    ~ShownThumbnailCache() override;

    /** The hash of the source on show; 0 for none. */
    void setShownHash (juce::int64 hash) noexcept;

private:
    void saveNewlyFinishedThumbnail (const juce::AudioThumbnailBase& thumb, juce::int64 hashCode) override;

    std::atomic<juce::int64> shownHash { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ShownThumbnailCache)
};
