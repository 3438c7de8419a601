#include "device/AlsaOutput.h"
#include "device/OutputRenderer.h"

AlsaOutput::AlsaOutput (OutputRenderer& rendererToUse)
    : renderer (rendererToUse)
{
}

AlsaOutput::~AlsaOutput()
{
    close();
}

juce::String AlsaOutput::open (const Format&, const Properties&)
{
    return "not built yet";
}

void AlsaOutput::close()
{
}

void AlsaOutput::setActive (bool)
{
}

void AlsaOutput::setMediaName (const juce::String&)
{
}

bool AlsaOutput::isConnected() const
{
    return false;
}

int AlsaOutput::getLatencyFrames() const
{
    return 0;
}
