#include "device/PipeWireOutput.h"
#include "device/OutputRenderer.h"

PipeWireOutput::PipeWireOutput (OutputRenderer& rendererToUse)
    : renderer (rendererToUse)
{
}

PipeWireOutput::~PipeWireOutput()
{
    close();
}

juce::String PipeWireOutput::open (const Format&, const Properties&)
{
    return "not built yet";
}

void PipeWireOutput::close()
{
}

void PipeWireOutput::setActive (bool)
{
}

void PipeWireOutput::setMediaName (const juce::String&)
{
}

bool PipeWireOutput::isConnected() const
{
    return false;
}

int PipeWireOutput::getLatencyFrames() const
{
    return 0;
}
