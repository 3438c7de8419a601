#pragma once

#include "dsp/DSPAudioBlocks.h"
#include "playback/ConvertingAudioSource.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>

/** The parts of the panel that playback runs on: the panel holds them, and lends them to the
    classes that load files, run the transport, build the chain and rest the output. Message
    thread only. */
struct PlaybackParts
{
    juce::AudioDeviceManager& deviceManager;
    juce::AudioFormatManager& formatManager;
    juce::AudioSourcePlayer& sourcePlayer;
    juce::TimeSliceThread& readAheadThread;
    bool& isPlaying;
    std::unique_ptr<juce::AudioFormatReader>& reader;
    std::unique_ptr<juce::AudioFormatReaderSource>& readerSource;
    std::unique_ptr<ConvertingAudioSource>& convertedSource; // readerSource at the device's rate, in stereo
    std::unique_ptr<juce::AudioTransportSource>& transport;
    std::unique_ptr<DSPAudioBlocks>& chain;
    OutputClock& clock; // when what plays is heard, and the drops that make a change heard at once
};
