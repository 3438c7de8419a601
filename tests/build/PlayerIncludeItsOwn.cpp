// Must compile: the player sees what its headers include, what it links for itself, and
// the decoder headers that the formats' own headers include.
#include "player/AudioPlayerComponent.h"
#include "formats/CheckedAudioFormat.h"
#include <FLAC/stream_decoder.h>
