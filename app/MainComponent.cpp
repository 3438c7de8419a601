#include "app/MainComponent.h"

MainComponent::MainComponent()
{
    setOpaque (true);
    setSize (900, 560);
    addAndMakeVisible (audioPlayer);
}

MainComponent::~MainComponent() = default;

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId));
}

void MainComponent::resized()
{
    audioPlayer.setBounds (0, 0, getWidth(), getHeight());
}
