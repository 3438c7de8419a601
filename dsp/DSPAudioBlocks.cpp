#include "dsp/DSPAudioBlocks.h"
// placeholder until the chain branch lands
DSPAudioBlocks::DSPAudioBlocks (juce::AudioSource* input) : inputSource (input) {}
DSPAudioBlocks::~DSPAudioBlocks() = default;
void DSPAudioBlocks::prepareToPlay (int n, double rate) { inputSource->prepareToPlay (n, rate); }
void DSPAudioBlocks::releaseResources() { inputSource->releaseResources(); }
void DSPAudioBlocks::getNextAudioBlock (const juce::AudioSourceChannelInfo& info) { if (info.buffer != nullptr) inputSource->getNextAudioBlock (info); }
void DSPAudioBlocks::setVolume (double) {}
void DSPAudioBlocks::setFilterType (int) {}
void DSPAudioBlocks::setCutoff (double) {}
