#pragma once

#include "files/FileName.h"
#include "framework/JuceWorkaround.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

ARDAVEL_JUCE_WORKAROUND ("that a drop's URIs still lose bytes that are not UTF-8, and that the list sent stays in the window's property");

/** The files of a drop on the window, named by their bytes.

    JUCE 7.0.5 workaround: the framework unescapes the drop's URIs into its String, where bytes
    that are not UTF-8 are lost or misread (a Latin-1 name, caf%E9.wav, comes out as another name,
    and some such names crash or hang its path handling). The list the drag's source sent stays on
    the window, in the property the framework asked the source to fill; it is read from there
    again and each URI turned into bytes as any other URI is. */
namespace DroppedFiles
{
    /** The local files of the drop last received by the window of `peer`, in the order sent. */
    std::vector<FileName> read (juce::ComponentPeer& peer);

    /** The local files of a text/uri-list: one URI per line, '#' lines are comments. */
    std::vector<FileName> fromUriList (std::string_view list);
}
