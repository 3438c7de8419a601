/*
 * Turns raw tag bytes into valid UTF-8 in one forward pass through a fixed stack buffer: the sign
 * of the checker's result chooses between copying and replacing, and its size says how far to move
 * on.
 */
#include "formats/TagText.h"

#include <cstdlib>
#include <cstring>

juce::String TagText::fromUtf8 (const char* bytes, size_t size)
{
    static constexpr char replacement[] = "\xef\xbf\xbd";
    char text[maxBytes];
    size_t length = 0;

    for (size_t i = 0; i < size && bytes[i] != 0;)
    {
        const auto valid = validSequenceAt (reinterpret_cast<const juce::uint8*> (bytes) + i, size - i);
        const auto* from = valid > 0 ? bytes + i : replacement;
        const auto count = valid > 0 ? (size_t) valid : sizeof (replacement) - 1;

        // Tested for the whole sequence before copying, so no character is split: with 4094 bytes
        // stored, a 3-byte one ends the text.
        if (length + count > maxBytes)
            break;

        std::memcpy (text + length, from, count);
        length += count;
        // At least 1 either way, so the loop ends.
        i += (size_t) std::abs (valid);
    }

    return juce::String::fromUTF8 (text, (int) length);
}

int TagText::validSequenceAt (const juce::uint8* p, size_t available)
{
    const auto lead = p[0];

    if (lead < 0x80)
        return 1;

    // The bytes that follow each lead, and the range the first of them must lie in (which
    // leaves out overlong forms, surrogates and code points beyond U+10FFFF).
    int following = 0;
    juce::uint8 low = 0x80, high = 0xbf;

    if (lead >= 0xc2 && lead <= 0xdf)
        following = 1;
    else if (lead >= 0xe0 && lead <= 0xef)
        following = 2;
    else if (lead >= 0xf0 && lead <= 0xf4)
        following = 3;
    else
        return -1;

    if (lead == 0xe0)
        low = 0xa0;
    else if (lead == 0xed)
        high = 0x9f;
    else if (lead == 0xf0)
        low = 0x90;
    else if (lead == 0xf4)
        high = 0x8f;

    for (int n = 1; n <= following; ++n)
    {
        // The length test must come first, or p[n] could be read past the end. For e2 82 41, n = 2
        // fails and gives -2: one replacement covers e2 82, and 41 is then read as a lead.
        if ((size_t) n >= available || p[n] < (n == 1 ? low : 0x80) || p[n] > (n == 1 ? high : 0xbf))
            return -n;
    }

    return following + 1;
}
