/*
 * Looks on disk for the name decoded from the URL, and only on a miss re-encodes its text and
 * looks again; every doubtful case falls back to the first name.
 */
#include "player/ChosenFileName.h"

#include <sys/stat.h>

namespace
{
    bool exists (const std::string& path)
    {
        struct stat status
        {
        };
        // lstat does not follow links, so a dangling symbolic link still counts as an existing
        // name.
        return ::lstat (path.c_str(), &status) == 0;
    }
}

std::optional<std::string> ChosenFileName::windows1252BytesOf (const juce::String& text)
{
    std::string bytes;

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        auto found = false;

        // The framework's own table, read backwards.
        for (int b = 1; b < 256 && ! found; ++b)
        {
            // For example, é (U+00E9) matches at b = 0xE9, so its two UTF-8 bytes become one.
            if (juce::CharacterFunctions::getUnicodeCharFromWindows1252Codepage ((juce::uint8) b) == c)
            {
                bytes.push_back ((char) b);
                found = true;
            }
        }

        if (! found)
            return std::nullopt;
    }

    return bytes;
}

std::optional<FileName> ChosenFileName::of (const juce::URL& result)
{
    auto name = FileName::fromUri (result.toString (false).toStdString());

    if (! name.has_value() || exists (name->bytes()))
        return name;

    const auto text = juce::String::fromUTF8 (name->bytes().data(), (int) name->bytes().size());
    const auto bytes = windows1252BytesOf (text);

    // Bytes that are valid UTF-8, plain ASCII included, would not have been read as Windows-1252,
    // so they are turned down before the disk is asked again.
    if (! bytes.has_value() || juce::CharPointer_UTF8::isValidString (bytes->data(), (int) bytes->size()) || ! exists (*bytes))
        return name;

    return FileName::fromBytes (*bytes);
}
