#pragma once

#include "formats/CheckedAudioFormat.h"

#include <gtest/gtest.h>

/** A decoder of ours, alone and behind the checks of the load path. */
template <typename FormatType>
struct DecoderFixture : public ::testing::Test
{
    DecoderFixture() { CheckedAudioFormat::registerBasicFormats (manager); }

    /** Through the load path: the registered, checked formats. */
    std::unique_ptr<juce::AudioFormatReader> open (const juce::File& file)
    {
        return std::unique_ptr<juce::AudioFormatReader> (manager.createReaderFor (file));
    }

    /** Straight from the decoder. */
    std::unique_ptr<juce::AudioFormatReader> openDirectly (const juce::MemoryBlock& bytes)
    {
        return std::unique_ptr<juce::AudioFormatReader> (format.createReaderFor (new juce::MemoryInputStream (bytes, true), true));
    }

    juce::AudioFormatManager manager;
    FormatType format;
};
