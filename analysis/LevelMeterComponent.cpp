#include "analysis/LevelMeterComponent.h"

// placeholder until the analysis branch lands

LevelMeterComponent::LevelMeterComponent() {}
LevelMeterComponent::~LevelMeterComponent() {}

void LevelMeterComponent::paint (juce::Graphics&) {}
void LevelMeterComponent::resized() {}
void LevelMeterComponent::timerCallback() {}

void LevelMeterComponent::prepare (double, float) {}
void LevelMeterComponent::measureBlock (const juce::AudioSourceChannelInfo&, int, int) {}
