#pragma once

#include "files/FileName.h"

/** The files the player opens, by their extension: the one list the file dialog's patterns
    and a drop on the window are both made from. */
namespace PlayableFiles
{
    /** The types the file dialog offers, in the order its patterns list them. */
    inline constexpr const char* chosenExtensions[] { "wav", "mp3", "aiff", "flac" };

    /** Read as well, and taken from a drop, though the dialog's patterns have never listed it. */
    inline constexpr const char* droppedExtension = "ogg";

    /** The file dialog's patterns: "*.wav;*.mp3;*.aiff;*.flac". */
    juce::String chooserPatterns();

    /** Whether the name's extension, in any case, is one of the chosen types or Ogg. */
    bool isPlayable (const FileName& name);
}
