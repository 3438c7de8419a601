#pragma once

#include "device/OutputBackend.h"

class OutputRenderer;

/** The output through PulseAudio: a pa_stream on a pa_threaded_mainloop. */
class PulseOutput : public OutputBackend
{
public:
    explicit PulseOutput (OutputRenderer& rendererToUse);
    ~PulseOutput() override;

    juce::String getName() const override { return "PulseAudio"; }
    juce::String open (const Format& format, const Properties& properties) override;
    void close() override;
    void setActive (bool shouldBeActive) override;
    void setMediaName (const juce::String& name) override;
    bool isConnected() const override;
    int getLatencyFrames() const override;

private:
    OutputRenderer& renderer;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PulseOutput)
};
