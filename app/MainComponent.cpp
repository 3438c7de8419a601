#include "app/MainComponent.h"
#include "layout/PanelLayout.h"
#include "player/PlayableFiles.h"

MainComponent::MainComponent()
{
    setOpaque (true);
    setSize (PanelLayout::width, PanelLayout::height);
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

bool MainComponent::isInterestedInFileDrag (const juce::StringArray& files)
{
    // JUCE 7.0.5 workaround: after a drop refused here, the window's peer keeps the component
    // under the mouse with no target, and ignores the next drop on that same component. So every
    // file drag is taken, and filesDropped() opens only what the player plays.
    return ! files.isEmpty();
}

void MainComponent::filesDropped (const juce::StringArray& files, int, int)
{
    const auto path = firstAudioFile (files);

    if (path.isNotEmpty())
        audioPlayer.fileChosen (juce::URL (juce::File (path)));
}

juce::String MainComponent::firstAudioFile (const juce::StringArray& paths)
{
    for (const auto& path : paths)
    {
        // Only whole local paths: juce::File takes nothing else.
        if (! juce::File::isAbsolutePath (path))
            continue;

        if (PlayableFiles::isPlayable (juce::File (path)))
            return path;
    }

    return {};
}
