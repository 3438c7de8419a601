#pragma once

#include <juce_core/juce_core.h>

/** The text of a tag as the readers hand it on: valid UTF-8 of a bounded size.

    A tag's bytes are whatever the file holds. Whoever shows them (the desktop's media controls
    over D-Bus, which refuses a message with a string that is not UTF-8) needs valid text, and
    juce::String keeps the bytes it is given as they are; so each sequence that is not UTF-8 is
    replaced by U+FFFD, as the Unicode standard recommends (one for each maximal part of a
    sequence that could have begun a character), and a long text is cut between characters.
*/
class TagText
{
public:
    /** Enough for any title; a hostile one stays small. */
    static constexpr size_t maxBytes = 4096;

    /** The text of up to `size` bytes (less if a zero comes first), made valid, at most maxBytes
        bytes of UTF-8. */
    static juce::String fromUtf8 (const char* bytes, size_t size);

private:
    /** The length of the character at p when it is well-formed UTF-8; otherwise minus the length
        of its maximal part that could begin one (at least 1), which one U+FFFD replaces. */
    static int validSequenceAt (const juce::uint8* p, size_t available);
};
