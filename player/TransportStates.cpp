#include "player/TransportStates.h"
#include "device/OutputDevice.h"
#include "framework/JuceWorkaround.h"

#include <atomic>
#include <thread>

TransportStates::TransportStates (PlaybackParts partsToRun, const ChainBuilder& builder, OutputRest& rest, Shown shownOnPanel)
    : parts (partsToRun),
      chainBuilder (builder),
      outputRest (rest),
      shown (std::move (shownOnPanel))
{
}

void TransportStates::toggle()
{
    if (parts.isPlaying)
    {
        // What the output holds would play on for its whole delay: Stop is heard at once. The
        // transport stops first (it returns once it has made its faded last block), then the
        // output drops what it holds, faded block and all: every block made after the request
        // is silence, however soon the woken output makes it.
        stop();
        parts.clock.requestDrop();
        shown.showHeardSoon();
        return;
    }

    start();
}

void TransportStates::start()
{
    auto& transport = parts.transport;

    if (parts.isPlaying || parts.readerSource == nullptr)
        return;

    const auto position = transport->getCurrentPosition();

    if (position >= transport->getLengthInSeconds() || position < 0.0)
        transport->setPosition (0.0);

    {
        // The silence the output holds is dropped, so the file is heard without waiting behind
        // it. Started and asked for with no block under way: the first block made after the
        // request (which the woken output makes at once) is the file's first, and no block of the
        // file is dropped with the silence.
        const juce::ScopedLock sl (parts.deviceManager.getAudioCallbackLock());
        transport->start();
        parts.clock.requestDrop();
    }

    parts.isPlaying = true;
    paused = false;
    shown.showPlayButton (true);
    shown.setDisplaysFollowing (true);
    shown.showHeardSoon();

    // After the drop was asked for: the block the output made before its rest is not written.
    outputRest.wakeOutput();
    shown.changed();
}

void TransportStates::pause()
{
    if (! parts.isPlaying)
        return;

    // As Stop, heard at once; the transport, which has read ahead of the listener by the
    // output's delay, goes back to the place heard, so nothing is skipped when it goes on.
    const auto heard = getPlayPosition();
    parts.isPlaying = false;
    paused = true;
    shown.setDisplaysFollowing (false);
    stopTransport();
    parts.clock.requestDrop(); // after the stop, as for Stop
    parts.transport->setPosition (heard);
    shown.showPlayButton (false);
    shown.showHeardSoon();
    shown.changed();
}

void TransportStates::stop()
{
    const auto changed = parts.isPlaying || paused;
    parts.isPlaying = false;
    paused = false;
    shown.setDisplaysFollowing (false);

    if (parts.transport == nullptr)
        return;

    stopTransport();
    parts.transport->setPosition (0.0);
    shown.showPlayButton (false);

    if (changed)
        shown.changed();
}

void TransportStates::stopTransport()
{
    auto& transport = *parts.transport;
    auto* device = parts.deviceManager.getCurrentAudioDevice();
    auto* output = outputRest.getOutputDevice();
    const auto deviceCalls = device != nullptr && device->isPlaying() && (output == nullptr || output->isConnected());

    if (! transport.isPlaying() || deviceCalls)
    {
        transport.stop();
        return;
    }

    // JUCE 7.0.5 workaround: AudioTransportSource::stop() waits up to a second for the device to
    // ask for its faded last block, and while the sound server is away (or no device is open)
    // nothing asks: each Stop or Pause held the window for that second. The block is asked for
    // here instead, under the callback lock as the device would; nobody hears it, as nobody would
    // have heard it from the device either (the output drops it).
    ARDAVEL_JUCE_WORKAROUND ("AudioTransportSource::stop() still waits for a device callback");
    juce::AudioBuffer<float> scratch (2, OutputDevice::defaultBlockFrames);
    std::atomic<bool> stopping { true };

    std::thread maker ([&] {
        while (stopping.load())
        {
            {
                const juce::ScopedLock sl (parts.deviceManager.getAudioCallbackLock());

                if (! transport.isPlaying())
                {
                    juce::AudioSourceChannelInfo block (scratch);
                    transport.getNextAudioBlock (block);
                }
            }

            juce::Thread::sleep (1);
        }
    });

    transport.stop();
    stopping.store (false);
    maker.join();
}

void TransportStates::transportChanged()
{
    // Starting and stopping send messages too; the one that matters is the transport having
    // stopped by itself at the end of its source. By the time it arrives the position may
    // have been moved back (a drag, Left or Home), so what counts is that it no longer plays
    // while the panel still does.
    if (parts.isPlaying && parts.transport != nullptr && chainBuilder.transportHasSource() && ! parts.transport->isPlaying())
        stop();
}

double TransportStates::getPlayPosition() const
{
    if (parts.transport == nullptr || ! chainBuilder.transportHasSource())
        return 0.0;

    auto position = 0.0;

    if (parts.isPlaying && parts.clock.heardPlayPosition (parts.transport.get(), OutputClock::now(), position))
        return position;

    return parts.transport->getCurrentPosition();
}

void TransportStates::seek (double seconds)
{
    if (parts.readerSource == nullptr || ! chainBuilder.transportHasSource())
        return;

    const auto target = juce::jlimit (0.0, parts.transport->getLengthInSeconds(), seconds);

    {
        const juce::ScopedLock sl (parts.deviceManager.getAudioCallbackLock());
        parts.transport->setPosition (target);
        dropWhatTheOutputHolds();
    }

    positionJumped();
}

void TransportStates::seeked()
{
    dropWhatTheOutputHolds();
    positionJumped();
}

void TransportStates::dropWhatTheOutputHolds()
{
    // Called with the device's callback lock held, so no block is under way: the first block made
    // after the seek is the first one written after the drop, and it fades in.
    parts.clock.requestDrop();
    parts.chain->fadeInNextBlock();
    shown.showHeardSoon();
}

void TransportStates::positionJumped()
{
    ++positionJumps;
    shown.changed();
}
