#pragma once

#include "playback/ConvertingAudioSource.h"

#include <cmath>
#include <memory>
#include <stdexcept>

/** A file held in memory (32-bit float WAV with the given speaker layout), its reader, the
    reader's source and the converting source on it, as the panel builds them. */
struct ConvertedMemoryFile
{
    ConvertedMemoryFile (const juce::AudioBuffer<float>& audio, double fileRate, double deviceRate,
                         const juce::AudioChannelSet& layout)
    {
        juce::WavAudioFormat wav;
        auto bytes = std::make_unique<juce::MemoryOutputStream>();
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (bytes.get(), fileRate, layout, 32, {}, 0));

        if (writer == nullptr)
            throw std::runtime_error ("WAV takes no such layout: " + layout.getDescription().toStdString());

        auto* written = bytes.release(); // the writer owns it now
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
        writer->flush();
        data = written->getMemoryBlock();
        writer = nullptr;

        reader.reset (wav.createReaderFor (new juce::MemoryInputStream (data, false), true));
        readerSource = std::make_unique<juce::AudioFormatReaderSource> (reader.get(), false);
        converted = std::make_unique<ConvertingAudioSource> (*readerSource, (int) reader->numChannels, reader->sampleRate,
                                                             deviceRate, ChannelFoldDown::speakersOf (*reader));
        converted->prepareToPlay (512, deviceRate);
    }

    ~ConvertedMemoryFile()
    {
        converted->releaseResources();
    }

    /** numSamples of output from the current position, pulled in blocks of blockSize. */
    juce::AudioBuffer<float> pull (int numSamples, int blockSize = 441)
    {
        juce::AudioBuffer<float> out (2, numSamples);

        for (int done = 0; done < numSamples; done += blockSize)
            converted->getNextAudioBlock (juce::AudioSourceChannelInfo (&out, done, juce::jmin (blockSize, numSamples - done)));

        return out;
    }

    juce::MemoryBlock data;
    std::unique_ptr<juce::AudioFormatReader> reader;
    std::unique_ptr<juce::AudioFormatReaderSource> readerSource;
    std::unique_ptr<ConvertingAudioSource> converted;
};

/** channels x numSamples of a sine (in the given channels; silence elsewhere) at the rate. */
inline juce::AudioBuffer<float> makeSine (int numChannels, int numSamples, double rate, double frequency,
                                          double amplitude, juce::BigInteger toneChannels)
{
    juce::AudioBuffer<float> audio (numChannels, numSamples);
    audio.clear();

    for (int channel = 0; channel < numChannels; ++channel)
        if (toneChannels[channel])
            for (int i = 0; i < numSamples; ++i)
                audio.setSample (channel, i, (float) (amplitude * std::sin (juce::MathConstants<double>::twoPi * frequency * i / rate)));

    return audio;
}
