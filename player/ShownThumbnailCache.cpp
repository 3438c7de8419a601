#include "player/ShownThumbnailCache.h"

ShownThumbnailCache::ShownThumbnailCache (int maxNumThumbs)
    : AudioThumbnailCache (maxNumThumbs)
{
}

ShownThumbnailCache::~ShownThumbnailCache() = default;

void ShownThumbnailCache::setShownHash (juce::int64 hash) noexcept
{
    shownHash = hash;
}

void ShownThumbnailCache::saveNewlyFinishedThumbnail (const juce::AudioThumbnailBase&, juce::int64 hashCode)
{
    // Called by storeThumb under the cache's (re-entrant) lock, once the entry is written.
    if (hashCode == shownHash)
        removeThumb (hashCode);
}
