#pragma once

#include "device/OutputBackend.h"

class OutputRenderer;

/** The output through PipeWire: a pw_stream on a pw_thread_loop. */
class PipeWireOutput : public OutputBackend
{
public:
    explicit PipeWireOutput (OutputRenderer& rendererToUse);
    ~PipeWireOutput() override;

    juce::String getName() const override { return "PipeWire"; }
    juce::String open (const Format& format, const Properties& properties) override;
    void close() override;
    void setActive (bool shouldBeActive) override;
    void setMediaName (const juce::String& name) override;
    bool isConnected() const override;
    int getLatencyFrames() const override;

private:
    OutputRenderer& renderer;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PipeWireOutput)
};
