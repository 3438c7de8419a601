/*
 * Both functions walk chosenExtensions, so a type added there reaches the dialog and the drop
 * check alike.
 */
#include "player/PlayableFiles.h"

juce::String PlayableFiles::chooserPatterns()
{
    juce::StringArray patterns;

    for (auto* extension : chosenExtensions)
        patterns.add (juce::String ("*.") + extension);

    return patterns.joinIntoString (";");
}

bool PlayableFiles::isPlayable (const FileName& name)
{
    const auto extension = name.extension();

    // Tested apart from the list because chooserPatterns() would otherwise offer it.
    if (extension == droppedExtension)
        return true;

    for (auto* chosen : chosenExtensions)
        if (extension == chosen)
            return true;

    return false;
}
