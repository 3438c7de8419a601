// Must compile: the same probe with includes the library may use, so that the probes
// above fail for their include and nothing else.
#include "formats/CheckedAudioFormat.h"
#include <juce_audio_devices/juce_audio_devices.h>
#include <mpg123.h>
