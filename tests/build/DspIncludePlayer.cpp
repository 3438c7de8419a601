// Must not compile: dsp/ is below the player.
#include "player/AudioPlayerComponent.h"
