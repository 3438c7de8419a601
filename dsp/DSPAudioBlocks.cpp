#include "dsp/DSPAudioBlocks.h"
