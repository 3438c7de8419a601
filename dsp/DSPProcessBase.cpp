#include "dsp/DSPProcessBase.h"
// placeholder until the chain branch lands
void DSPProcessBase::prepare (const juce::dsp::ProcessSpec& spec) { sampleRate = (float) spec.sampleRate; gain.prepare (spec); gain.setGainLinear (1.0f); }
void DSPProcessBase::process (const juce::dsp::ProcessContextReplacing<float>& context) { gain.process (context); }
void DSPProcessBase::reset() { gain.reset(); }
bool DSPProcessBase::designFilter (int, float) { return false; }
