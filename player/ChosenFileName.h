#pragma once

#include "files/FileName.h"

/** The name of the file picked in the native file dialog, as the system has it.

    JUCE 7.0.5 workaround: the dialog (zenity) prints the name's bytes, and the framework reads
    output that is not valid UTF-8 as Windows-1252 text, so a Latin-1 name (caf\xe9.wav) reaches
    the program as the text "café.wav", whose UTF-8 bytes name no file. The bytes are won back by
    encoding that text in Windows-1252 again; they are taken only when the text's own UTF-8 names
    no file and they do, since only bytes that are not UTF-8 could have been read that way. */
namespace ChosenFileName
{
    /** The name behind the dialog's result, given as the URL the framework made of it. */
    std::optional<FileName> of (const juce::URL& result);

    /** The Windows-1252 bytes of the text, if every character of it has one; for the tests. */
    std::optional<std::string> windows1252BytesOf (const juce::String& text);
}
