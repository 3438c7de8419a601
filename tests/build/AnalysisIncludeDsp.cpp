// Must not compile: analysis/ is below the signal chain.
#include "dsp/DSPAudioBlocks.h"
