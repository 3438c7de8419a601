// Resident memory of a process showing one file in the waveform view, once its thumbnail is
// complete and the scan's reader has been let go: run once with a short and once with a long
// file and compare. Usage: ArdavelThumbnailMemory SECONDS (a bench WAV of that length).

#include "BenchFiles.h"
#include "formats/CheckedAudioFormat.h"
#include "player/AudioThumbnailComponent.h"

#include <cstdio>

namespace
{
    juce::String statusLine (const juce::String& key)
    {
        for (const auto& line : juce::StringArray::fromLines (juce::File ("/proc/self/status").loadFileAsString()))
            if (line.startsWith (key + ":"))
                return line.fromFirstOccurrenceOf (":", false, false).trim();

        return {};
    }
}

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    const auto seconds = argc > 1 ? juce::String (argv[1]).getIntValue() : 60;
    const auto file = benchfiles::get (benchfiles::wav, seconds);

    if (file == juce::File())
        return 1;

    juce::AudioDeviceManager deviceManager;
    juce::AudioFormatManager formatManager;
    CheckedAudioFormat::registerBasicFormats (formatManager);

    {
        AudioThumbnailComponent view (deviceManager, formatManager, OutputClock::instance());
        view.setSize (360, 60);
        view.setFileURL (juce::URL (file));

        while (! view.thumbnail.isFullyLoaded())
            juce::MessageManager::getInstance()->runDispatchLoopUntil (20);

        // The thumbnail lets its reader go 3 s after the last use.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (4000);

        std::printf ("%d s WAV, thumbnail complete (%.0f s): VmRSS %s\n", seconds, view.thumbnail.getTotalLength(),
                     statusLine ("VmRSS").toRawUTF8());
    }

    return 0;
}
