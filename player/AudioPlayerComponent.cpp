#include "player/AudioPlayerComponent.h"
