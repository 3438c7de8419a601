#pragma once

#include "device/OutputBackend.h"

#include <memory>

class OutputRenderer;

/** The output through PipeWire: a pw_stream on a pw_thread_loop.

    The stream asks for its blocks on PipeWire's real-time data thread, one quantum at a time,
    and holds nothing between its cycles, so a drop asked for between two cycles is taken by the
    next one. The stream asks for a node latency of about 11.6 ms (512 frames at 44.1 kHz), which
    keeps a drop heard within two quanta; relaxed, while nothing on screen follows the sound, it
    asks for four times that, so the graph may run a longer quantum and wake a quarter as often.
    When the server goes away, the loop's own timer tries
    to connect again every 200 ms.
*/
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
    void setRelaxed (bool shouldRelax) override;
    bool isConnected() const override;
    int getLatencyFrames() const override;

    /** The node latency asked for at a rate, in frames: about 11.6 ms. */
    static int latencyFramesFor (double sampleRate) noexcept;

private:
    class Session;

    OutputRenderer& renderer;
    std::unique_ptr<Session> session;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PipeWireOutput)
};
