// Must not compile: formats/ sees only JUCE's headless modules.
#include <juce_gui_basics/juce_gui_basics.h>
