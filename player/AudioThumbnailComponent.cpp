#include "player/AudioThumbnailComponent.h"
// placeholder until the chain branch lands
AudioThumbnailComponent::AudioThumbnailComponent (juce::AudioDeviceManager& dm, juce::AudioFormatManager& fm)
    : thumbnail (128, fm, thumbnailCache), deviceManager (dm), thumbnailCache (5) {}
AudioThumbnailComponent::~AudioThumbnailComponent() { thumbnail.clear(); }
void AudioThumbnailComponent::setTransportSource (juce::AudioTransportSource* s) { transportSource = s; }
void AudioThumbnailComponent::setFileURL (const juce::URL& url) { fileURL = url; }
void AudioThumbnailComponent::paint (juce::Graphics& g) { g.fillAll (juce::Colours::black); }
void AudioThumbnailComponent::mouseDrag (const juce::MouseEvent&) {}
void AudioThumbnailComponent::changeListenerCallback (juce::ChangeBroadcaster*) {}
void AudioThumbnailComponent::timerCallback() {}
void AudioThumbnailComponent::resetPosition() {}
