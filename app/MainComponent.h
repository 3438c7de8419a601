#pragma once

#include "player/AudioPlayerComponent.h"

/** The window's content: holds the player panel and gives it the whole window. */
class MainComponent : public juce::Component
{
public:
    MainComponent();
    ~MainComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    AudioPlayerComponent audioPlayer;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
