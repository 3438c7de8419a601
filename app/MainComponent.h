#pragma once

#include "player/AudioPlayerComponent.h"

/** The window's content: holds the player panel and gives it the whole window. A file dropped
    anywhere on the window is handed to the panel as if it had been chosen in its dialog. */
class MainComponent : public juce::Component,
                      public juce::FileDragAndDropTarget
{
public:
    MainComponent();
    ~MainComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    void filesDropped (const juce::StringArray& files, int x, int y) override;

    /** The first of the names that names a file of a type the player opens (the file dialog's
        types and Ogg), or nothing. */
    static std::optional<FileName> firstAudioFile (const std::vector<FileName>& names);

    /** What filesDropped() does with the names the drop brought. */
    void namesDropped (const std::vector<FileName>& names);

    AudioPlayerComponent audioPlayer;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
