/*
 * Turns the header's extension list into dialog patterns and a yes-or-no test, which lowers the
 * file's extension and drops its dot, so the list's entries must be lower case and dotless.
 */
#include "player/PlayableFiles.h"

juce::String PlayableFiles::chooserPatterns()
{
    juce::StringArray patterns;

    for (auto* extension : chosenExtensions)
        patterns.add (juce::String ("*.") + extension);

    return patterns.joinIntoString (";");
}

bool PlayableFiles::isPlayable (const juce::File& file)
{
    // getFileExtension() keeps the dot: ".wav".
    const auto extension = file.getFileExtension().toLowerCase().substring (1);

    if (extension == droppedExtension)
        return true;

    for (auto* chosen : chosenExtensions)
        if (extension == chosen)
            return true;

    return false;
}
