#include "analysis/LevelMeterComponent.h"
// placeholder until the analysis branch lands
LevelMeterComponent::LevelMeterComponent() { startTimer (40); }
LevelMeterComponent::~LevelMeterComponent() = default;
void LevelMeterComponent::paint (juce::Graphics& g) { g.fillAll (juce::Colours::black); }
void LevelMeterComponent::resized() {}
void LevelMeterComponent::timerCallback() { repaint(); }
void LevelMeterComponent::prepare (double, float) {}
void LevelMeterComponent::measureBlock (const juce::AudioSourceChannelInfo&, int, int) {}
