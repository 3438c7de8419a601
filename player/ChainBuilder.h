#pragma once

#include "player/PlaybackParts.h"

/** Builds what plays: the transport, the signal chain after it, and the converter that hands the
    transport the loaded file at the device's rate and in stereo. Message thread only. */
class ChainBuilder
{
public:
    /** The transport made here tells transportListener of its changes (its end among them);
        onTransportSourced is called when a transport first has a file to play. */
    ChainBuilder (PlaybackParts parts, juce::ChangeListener& transportListener,
                  std::function<void (juce::AudioTransportSource&)> onTransportSourced);

    /** A new chain at the given volume, on the source player; a transport first if there is none. */
    void rebuildChain (double volume);

    /** Puts the loaded file behind the transport, through a converter to the current device's
        rate; again only when the device's rate has changed. */
    void giveTransportItsSource();

    /** Whether the transport has the loaded file to play. */
    bool transportHasSource() const noexcept { return hasSource; }

    /** Lets go of the transport and of the converter it read. */
    void dropTransport();

private:
    PlaybackParts parts;
    juce::ChangeListener& transportListener;
    std::function<void (juce::AudioTransportSource&)> onTransportSourced;
    bool hasSource = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChainBuilder)
};
