#pragma once

#include "device/OutputBackend.h"

class OutputRenderer;

/** The output through ALSA: ALSA's default PCM on a thread of its own. */
class AlsaOutput : public OutputBackend
{
public:
    explicit AlsaOutput (OutputRenderer& rendererToUse);
    ~AlsaOutput() override;

    juce::String getName() const override { return "ALSA"; }
    juce::String open (const Format& format, const Properties& properties) override;
    void close() override;
    void setActive (bool shouldBeActive) override;
    void setMediaName (const juce::String& name) override;
    bool isConnected() const override;
    int getLatencyFrames() const override;

private:
    OutputRenderer& renderer;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AlsaOutput)
};
