// Must not compile: device/ sees only JUCE's headless modules.
#include <juce_graphics/juce_graphics.h>
