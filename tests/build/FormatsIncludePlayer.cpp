// Must not compile: formats/ does not link the player.
#include "player/AudioPlayerComponent.h"
