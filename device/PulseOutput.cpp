#include "device/PulseOutput.h"
#include "device/OutputRenderer.h"

PulseOutput::PulseOutput (OutputRenderer& rendererToUse)
    : renderer (rendererToUse)
{
}

PulseOutput::~PulseOutput()
{
    close();
}

juce::String PulseOutput::open (const Format&, const Properties&)
{
    return "not built yet";
}

void PulseOutput::close()
{
}

void PulseOutput::setActive (bool)
{
}

void PulseOutput::setMediaName (const juce::String&)
{
}

bool PulseOutput::isConnected() const
{
    return false;
}

int PulseOutput::getLatencyFrames() const
{
    return 0;
}
