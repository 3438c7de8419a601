#include "files/FileName.h"

#include <gtest/gtest.h>

#include <random>

namespace
{
    std::string nameFrom (const std::string& uri)
    {
        const auto name = FileName::fromUri (uri);
        return name.has_value() ? name->bytes() : std::string ("(refused)");
    }
}

// What a URI names, as bytes: the forms of a local file's URI that desktops send, escapes of
// bytes that are not UTF-8, and what is not a local file or not a name at all.
TEST (FileName, AFileUriBecomesTheBytesItNames)
{
    const struct
    {
        std::string uri, bytes;
    } cases[] = {
        { "file:///tmp/a.wav", "/tmp/a.wav" },
        { "file:/tmp/a.wav", "/tmp/a.wav" },
        { "FILE:///tmp/a.wav", "/tmp/a.wav" },
        { "File:///tmp/a.wav", "/tmp/a.wav" },
        { "file://localhost/tmp/a.wav", "/tmp/a.wav" },
        { "file://LocalHost/tmp/a.wav", "/tmp/a.wav" },
        { "file:///tmp/a%20b+c.wav", "/tmp/a b+c.wav" },
        { "file:///tmp/caf%C3%A9.wav", "/tmp/caf\xc3\xa9.wav" },
        { "file:///tmp/caf%E9.wav", "/tmp/caf\xe9.wav" },
        { "file:///.%AF", "/.\xaf" },
        { "file:///tmp/x.%AFy.wav", "/tmp/x.\xafy.wav" },
        { "file:///%E9x/%AFy.wav", "/\xe9x/\xafy.wav" },
        { "file:///tmp//a.wav", "/tmp//a.wav" },
        { "file:///tmp/good.wav/", "/tmp/good.wav/" },
        { "file:///tmp/a%3Fb.wav", "/tmp/a?b.wav" },
        // Refused: a NUL, an escaped slash, bad escapes, another host, another scheme, no path.
        { "file:///tmp/good.wav%00.mp3", "(refused)" },
        { "file:///%C7X%2F%2F", "(refused)" },
        { "file:///tmp/a%", "(refused)" },
        { "file:///tmp/a%G0", "(refused)" },
        { "file:///tmp/a#b.wav", "(refused)" },
        { "file://otherhost/tmp/a.wav", "(refused)" },
        { "http://example.com/a.wav", "(refused)" },
        { "/tmp/a.wav", "(refused)" },
        { "a.wav", "(refused)" },
        { "file:tmp/a.wav", "(refused)" },
        { "file://", "(refused)" },
        { "", "(refused)" },
        { std::string ("file:///tmp/a\0b.wav", 19), "(refused)" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.uri);
        EXPECT_EQ (nameFrom (c.uri), c.bytes);
    }
}

// A URI longer than the longest name, fully escaped, is refused before it is read; the longest
// name itself is not.
TEST (FileName, AUriLongerThanAnyNameIsRefusedUnread)
{
    const std::string longest = "/" + std::string (4094, 'a');
    std::string escaped = "file://localhost";

    for (const auto c : longest)
        escaped += c == '/' ? std::string ("/") : "%" + std::string ("61");

    ASSERT_LE (escaped.size(), FileName::maxUriLength);
    EXPECT_EQ (nameFrom (escaped), longest);

    const std::string tooLong[] = {
        std::string (200000, 'a'),
        "file://" + std::string (200000, '/'),
        "file:///tmp/a.wav?" + std::string (100000, '&'),
        "file:///" + std::string (FileName::maxUriLength, 'b'),
    };

    for (const auto& uri : tooLong)
        EXPECT_EQ (nameFrom (uri), "(refused)");
}

// Any bytes make a name whose URI is ASCII and names the same bytes again, and whose display form
// is valid UTF-8.
TEST (FileName, AnyBytesGoThroughAUriAndBackUnchanged)
{
    std::mt19937 random (20270102);

    for (int i = 0; i < 2000; ++i)
    {
        std::string bytes = "/";
        const auto length = std::uniform_int_distribution<int> (1, 64) (random);

        for (int k = 0; k < length; ++k)
            bytes.push_back ((char) std::uniform_int_distribution<int> (1, 255) (random));

        const auto name = FileName::fromBytes (bytes);
        ASSERT_TRUE (name.has_value());

        const auto uri = name->toUri();
        SCOPED_TRACE (uri);

        for (const auto c : uri)
            ASSERT_TRUE (c > 0x20 && c < 0x7f);

        EXPECT_EQ (nameFrom (uri), bytes);
        // And through the URL JUCE makes of a file, as the dialog's result comes, for names that
        // are UTF-8 and that JUCE's File keeps as they are.
        if (juce::CharPointer_UTF8::isValidString (bytes.data(), (int) bytes.size()))
        {
            const juce::File file (juce::String::fromUTF8 (bytes.data(), (int) bytes.size()));

            if (file.getFullPathName().toStdString() == bytes)
            {
                EXPECT_EQ (FileName::fromURL (juce::URL (file))->bytes(), bytes);
            }
        }

        const auto shown = name->displayName();
        EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (shown.data(), (int) shown.size()));
        EXPECT_FALSE (shown.empty());
    }
}

TEST (FileName, ItsDisplayFormsAreValidUtf8)
{
    const struct
    {
        std::string bytes, shown, baseName;
    } cases[] = {
        { "/tmp/a.wav", "/tmp/a.wav", "a.wav" },
        { "/tmp/caf\xc3\xa9.mp3", "/tmp/caf\xc3\xa9.mp3", "caf\xc3\xa9.mp3" },
        { "/tmp/caf\xe9.mp3", "/tmp/caf\xef\xbf\xbd.mp3", "caf\xef\xbf\xbd.mp3" },
        { "/\xe9x/\xafy.wav", "/\xef\xbf\xbdx/\xef\xbf\xbdy.wav", "\xef\xbf\xbdy.wav" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bytes);
        const auto name = FileName::fromBytes (c.bytes);
        ASSERT_TRUE (name.has_value());
        EXPECT_EQ (name->displayName(), c.shown);
        EXPECT_EQ (name->displayBaseName(), c.baseName);
    }
}

TEST (FileName, OnlyAnAbsolutePathWithoutNulIsAName)
{
    EXPECT_FALSE (FileName::fromBytes ("").has_value());
    EXPECT_FALSE (FileName::fromBytes ("a.wav").has_value());
    EXPECT_FALSE (FileName::fromBytes (std::string ("/a\0.wav", 7)).has_value());
    EXPECT_TRUE (FileName::fromBytes ("/a.wav").has_value());
}

TEST (FileName, ItsExtensionIsTheLastPartsInLowerCase)
{
    const struct
    {
        const char* bytes;
        const char* extension;
    } cases[] = {
        { "/m/a.WAV", "wav" },
        { "/m/a.b.Flac", "flac" },
        { "/m.d/a", "" },
        { "/m/.\xaf.wav", "wav" },
        { "/m/caf\xe9.MP3", "mp3" },
        { "/m/a.", "" },
        { "/m/a.w\xe9v", "w\xe9v" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (FileName::fromBytes (c.bytes)->extension(), c.extension) << c.bytes;
}
