#pragma once

#include "support/TestSupport.h"

#include <algorithm>

/** One of a format's example files, by name: made by ffmpeg, with its bytes and ffmpeg's
    decode of it as the reference. A case is a struct with at least `name` and `channels`. */
template <typename Case>
struct DecoderExample
{
    template <size_t numCases, typename MakeFile>
    DecoderExample (const Case (&cases)[numCases], const char* name, MakeFile&& makeFile)
        : shape (*std::find_if (std::begin (cases), std::end (cases), [name] (const Case& c) { return juce::String (c.name) == name; })),
          file (makeFile (shape)),
          reference (testsupport::decodeWithFfmpeg (file, shape.channels))
    {
        file.loadFileAsData (bytes);
    }

    const Case& shape;
    juce::File file;
    juce::AudioBuffer<float> reference;
    juce::MemoryBlock bytes;
};
