/*
 * Generates the entry point that creates the application and runs JUCE's message loop.
 */
#include "app/ArdavelApplication.h"

START_JUCE_APPLICATION (ArdavelApplication)
