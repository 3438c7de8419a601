#include "analysis/SpectrumComponent.h"

// placeholder until the analysis branch lands

SpectrumComponent::SpectrumComponent() {}
SpectrumComponent::~SpectrumComponent() {}

void SpectrumComponent::paint (juce::Graphics&) {}

void SpectrumComponent::prepareToPlay (int, double) {}
void SpectrumComponent::releaseResources() {}
void SpectrumComponent::getNextAudioBlock (const juce::AudioSourceChannelInfo&) {}

void SpectrumComponent::setSampleRate (double) {}

void SpectrumComponent::drawSpectrum (juce::Graphics& g)
{
    g.setColour (juce::Colours::black);
    g.fillRect (spectrumArea);
}

void SpectrumComponent::timerCallback() {}
