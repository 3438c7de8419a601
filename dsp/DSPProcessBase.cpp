#include "dsp/DSPProcessBase.h"
