#include "player/ChainBuilder.h"

ChainBuilder::ChainBuilder (PlaybackParts partsToBuild, juce::ChangeListener& listener,
                            std::function<void (juce::AudioTransportSource&)> sourced)
    : parts (partsToBuild),
      transportListener (listener),
      onTransportSourced (std::move (sourced))
{
}

void ChainBuilder::rebuildChain (double volume)
{
    auto& transport = parts.transport;

    if (transport == nullptr)
    {
        transport = std::make_unique<juce::AudioTransportSource>();
        transport->addChangeListener (&transportListener);
        giveTransportItsSource();
    }

    parts.sourcePlayer.setSource (nullptr);
    parts.chain = nullptr;
    parts.chain = std::make_unique<DSPAudioBlocks> (transport.get(), parts.clock);

    // The listener's volume carries over to the new chain, from its first block: a load is no
    // reason to play louder than was asked for.
    parts.chain->setVolume (volume);
    parts.sourcePlayer.setSource (parts.chain.get());
}

void ChainBuilder::giveTransportItsSource()
{
    // The read-ahead is sized from the device's rate, so a file loaded while no device runs
    // waits for one; Play pressed meanwhile starts it then.
    auto* device = parts.deviceManager.getCurrentAudioDevice();
    auto& transport = parts.transport;
    auto& reader = parts.reader;

    if (transport == nullptr || parts.readerSource == nullptr || device == nullptr)
        return;

    // The file reaches the transport already at the device's rate (converted on the read-ahead
    // thread), so the transport's own interpolating resampler is left with nothing to do. A
    // device reopened at another rate gets a converter for that rate, from the same place:
    // the old one would leave the transport's resampler to convert a second time.
    const auto deviceRate = device->getCurrentSampleRate();

    if (hasSource && parts.convertedSource->getOutputRate() == deviceRate)
        return;

    const auto position = hasSource ? transport->getCurrentPosition() : 0.0;
    auto converter = std::make_unique<ConvertingAudioSource> (*parts.readerSource, (int) reader->numChannels, reader->sampleRate,
                                                              deviceRate, ChannelFoldDown::speakersOf (*reader));
    transport->setSource (converter.get(),
                          juce::roundToInt (deviceRate),
                          &parts.readAheadThread,
                          deviceRate);
    parts.convertedSource = std::move (converter); // the transport no longer reads the old one
    transport->setPosition (position);

    if (! hasSource)
        onTransportSourced (*transport);

    hasSource = true;

    if (parts.isPlaying)
        transport->start();
}

void ChainBuilder::dropTransport()
{
    parts.transport = nullptr;
    hasSource = false;
    parts.convertedSource = nullptr;
}
