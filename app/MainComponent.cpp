#include "app/MainComponent.h"
#include "app/DroppedFiles.h"
#include "framework/JuceWorkaround.h"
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
    ARDAVEL_JUCE_WORKAROUND ("that after a refused drop the peer still ignores the next drop on the same component");
    return ! files.isEmpty();
}

void MainComponent::filesDropped (const juce::StringArray&, int, int)
{
    // The framework's own list of names has lost what was not UTF-8: read the drop again.
    if (auto* peer = getPeer())
        namesDropped (DroppedFiles::read (*peer));
}

void MainComponent::namesDropped (const std::vector<FileName>& names)
{
    if (const auto name = firstAudioFile (names))
        audioPlayer.fileChosen (name);
}

std::optional<FileName> MainComponent::firstAudioFile (const std::vector<FileName>& names)
{
    for (const auto& name : names)
        if (PlayableFiles::isPlayable (name))
            return name;

    return std::nullopt;
}
