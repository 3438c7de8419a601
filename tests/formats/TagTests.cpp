#include "formats/CheckedAudioFormat.h"
#include "formats/TagText.h"
#include "FlacExamples.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace
{
    struct TagCase
    {
        const char* name;
        juce::StringArray encoding; // ffmpeg's arguments after the input, before the tags
        const char* title;
        const char* artist;
        const char* album;
    };

    // Names with letters beyond ASCII, so that every text encoding a tag can use is tried: UTF-8
    // (Vorbis comments, ID3v2.4), UTF-16 (ffmpeg's ID3v2.3).
    const TagCase tagCases[] {
        { "tags-tagged.flac", {}, "Über den Fluss", "Die Prüfer", "Zweites Album" },
        { "tags-tagged-v23.mp3", { "-c:a", "libmp3lame", "-id3v2_version", "3" }, "Über den Fluss", "Die Prüfer", "Zweites Album" },
        { "tags-tagged-v24.mp3", { "-c:a", "libmp3lame", "-id3v2_version", "4" }, "Über den Fluss", "Die Prüfer", "Zweites Album" },
        { "tags-tagged.ogg", { "-c:a", "libvorbis" }, "Über den Fluss", "Die Prüfer", "Zweites Album" },
        { "tags-untagged.flac", {}, "", "", "" },
        { "tags-untagged.mp3", { "-c:a", "libmp3lame", "-id3v2_version", "0" }, "", "", "" },
    };
}

// A file's title, artist and album reach whoever opens it through the load path, under the names
// JUCE's Ogg Vorbis reader gives them, whatever the format and the tag's text encoding.
TEST (Tags, ReadThroughTheLoadPathInEveryFormat)
{
    juce::AudioFormatManager manager;
    CheckedAudioFormat::registerBasicFormats (manager);
    const auto source = testsupport::makeSineFile ("tag-source.wav", 0.5);

    for (const auto& c : tagCases)
    {
        SCOPED_TRACE (c.name);
        juce::StringArray args { "-i", source.getFullPathName() };
        args.addArray (c.encoding);

        if (juce::String (c.title).isNotEmpty())
            args.addArray ({ "-metadata", juce::String ("title=") + juce::String::fromUTF8 (c.title),
                             "-metadata", juce::String ("artist=") + juce::String::fromUTF8 (c.artist),
                             "-metadata", juce::String ("album=") + juce::String::fromUTF8 (c.album) });

        const auto file = testsupport::makeWithFfmpeg (c.name, args);
        std::unique_ptr<juce::AudioFormatReader> reader (manager.createReaderFor (file));
        ASSERT_NE (reader, nullptr);

        const auto& tags = reader->metadataValues;
        EXPECT_EQ (tags[juce::OggVorbisAudioFormat::id3title], juce::String::fromUTF8 (c.title));
        EXPECT_EQ (tags[juce::OggVorbisAudioFormat::id3artist], juce::String::fromUTF8 (c.artist));
        EXPECT_EQ (tags[juce::OggVorbisAudioFormat::id3album], juce::String::fromUTF8 (c.album));
    }
}

// An ID3 version 1 tag alone, at the end of an MP3 file: fixed fields of Latin-1, padded with
// zeros or spaces (ffmpeg writes version 1 only beside version 2, so it is made here).
TEST (Tags, Id3Version1AloneIsReadAsLatin1)
{
    juce::AudioFormatManager manager;
    CheckedAudioFormat::registerBasicFormats (manager);
    const auto source = testsupport::makeSineFile ("tag-source.wav", 0.5);
    const auto plain = testsupport::makeWithFfmpeg ("untagged-for-v1.mp3", { "-i", source.getFullPathName(), "-c:a", "libmp3lame",
                                                                             "-id3v2_version", "0" });
    juce::MemoryBlock bytes;
    ASSERT_TRUE (plain.loadFileAsData (bytes));

    const auto field = [] (const char* latin1, size_t size, char pad) {
        std::string text (latin1);
        text.resize (size, pad);
        return text;
    };
    const auto tag = "TAG" + field ("\xdc"
                                    "ber den Fluss",
                                    30, 0)
                     + field ("Die Pr\xfc"
                              "fer",
                              30, ' ')
                     + field ("Zweites Album", 30, 0) + field ("2026", 4, 0) + field ("", 30, 0) + std::string (1, (char) 255);
    ASSERT_EQ (tag.size(), (size_t) 128);
    bytes.append (tag.data(), tag.size());
    const auto file = testsupport::writeBytes ("tagged-v1.mp3", bytes);

    std::unique_ptr<juce::AudioFormatReader> reader (manager.createReaderFor (file));
    ASSERT_NE (reader, nullptr);

    const auto& tags = reader->metadataValues;
    EXPECT_EQ (tags[juce::OggVorbisAudioFormat::id3title], juce::String::fromUTF8 ("Über den Fluss"));
    EXPECT_EQ (tags[juce::OggVorbisAudioFormat::id3artist], juce::String::fromUTF8 ("Die Prüfer"));
    EXPECT_EQ (tags[juce::OggVorbisAudioFormat::id3album], juce::String::fromUTF8 ("Zweites Album"));
}

namespace
{
    /** The FLAC file with its metadata replaced by STREAMINFO and one Vorbis comment block holding
        TITLE= and the bytes given. */
    juce::MemoryBlock flacTitled (const juce::MemoryBlock& flac, const std::string& title)
    {
        const auto* bytes = static_cast<const char*> (flac.getData());
        const auto entry = "TITLE=" + title;

        juce::MemoryOutputStream comments;
        comments.writeInt (4);
        comments.write ("test", 4);
        comments.writeInt (1);
        comments.writeInt ((int) entry.size());
        comments.write (entry.data(), entry.size());

        // "fLaC" and STREAMINFO, which is no longer the last block.
        juce::MemoryBlock file (bytes, 4 + 4 + 34);
        file[4] = (char) (file[4] & 0x7f);

        const auto size = (int) comments.getDataSize();
        const char header[] = { (char) 0x84, (char) (size >> 16), (char) (size >> 8), (char) size };
        file.append (header, 4);
        file.append (comments.getData(), comments.getDataSize());

        const auto frames = flacexamples::firstFrameOffset (flac);
        file.append (bytes + frames, flac.getSize() - frames);
        return file;
    }

    juce::MemoryBlock syncsafe (size_t size)
    {
        const char bytes[] = { (char) ((size >> 21) & 0x7f), (char) ((size >> 14) & 0x7f), (char) ((size >> 7) & 0x7f), (char) (size & 0x7f) };
        return { bytes, 4 };
    }

    /** The MP3 file behind an ID3v2 tag of one title frame: version 4 with the bytes as UTF-8
        (encoding 3), or version 3 with them as UTF-16 little-endian behind its byte order mark
        (encoding 1). */
    juce::MemoryBlock mp3Titled (const juce::MemoryBlock& mp3, int version, const std::string& title)
    {
        juce::MemoryBlock body;
        body.append (version == 4 ? "\x03" : "\x01\xff\xfe", version == 4 ? 1 : 3);
        body.append (title.data(), title.size());

        juce::MemoryBlock frame ("TIT2", 4);
        const auto size = body.getSize();
        const char plainSize[] = { (char) (size >> 24), (char) (size >> 16), (char) (size >> 8), (char) size };
        frame.append (version == 4 ? syncsafe (size).getData() : plainSize, 4);
        frame.append ("\0\0", 2);
        frame.append (body.getData(), body.getSize());

        juce::MemoryBlock file ("ID3", 3);
        const char versionAndFlags[] = { (char) version, 0, 0 };
        file.append (versionAndFlags, 3);
        file.append (syncsafe (frame.getSize()).getData(), 4);
        file.append (frame.getData(), frame.getSize());
        file.append (mp3.getData(), mp3.getSize());
        return file;
    }

    /** The UTF-16 little-endian code units of the text, as bytes. */
    std::string utf16le (std::initializer_list<juce::uint16> units)
    {
        std::string bytes;

        for (auto unit : units)
        {
            bytes += (char) (unit & 0xff);
            bytes += (char) (unit >> 8);
        }

        return bytes;
    }

    std::string repeated (const std::string& text, int times)
    {
        std::string result;

        for (int i = 0; i < times; ++i)
            result += text;

        return result;
    }

    /** Valid text cut to the longest run of whole characters within the readers' bound. */
    std::string cutBetweenCharacters (const std::string& text)
    {
        auto end = juce::jmin (text.size(), TagText::maxBytes);

        if (end < text.size())
            while (end > 0 && ((juce::uint8) text[end] & 0xc0) == 0x80)
                --end;

        return text.substr (0, end);
    }

    /** Whether the text's bytes are UTF-8 that a strict reader (D-Bus's) takes: every character in
        its shortest form, no surrogate, nothing beyond U+10FFFF. */
    bool isStrictUtf8 (const juce::String& text)
    {
        const std::string bytes (text.toRawUTF8());

        if (! juce::CharPointer_UTF8::isValidString (bytes.data(), (int) bytes.size()))
            return false;

        for (auto p = juce::CharPointer_UTF8 (bytes.data()); ! p.isEmpty();)
        {
            const char* start = p.getAddress();
            const auto c = p.getAndAdvance();
            const std::string shortest (juce::String::charToString (c).toRawUTF8());

            if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff) || shortest != std::string (start, (const char*) p.getAddress()))
                return false;
        }

        return true;
    }

    const std::string replacement = "\xef\xbf\xbd"; // U+FFFD

    /** Empty when the text is as expected, else where it first differs (titles are long to print). */
    std::string differenceFrom (const std::string& text, const std::string& expected)
    {
        if (text == expected)
            return {};

        size_t same = 0;

        while (same < text.size() && same < expected.size() && text[same] == expected[same])
            ++same;

        return "differs from byte " + std::to_string (same) + " on: " + std::to_string (text.size()) + " bytes where "
               + std::to_string (expected.size()) + " were expected, \"" + text.substr (same, 12) + "\" for \"" + expected.substr (same, 12) + "\"";
    }
}

namespace
{
    /** Untagged FLAC and MP3 files, to be given a title tag of any bytes and read through the load path. */
    struct Titles : public ::testing::Test
    {
        Titles()
        {
            CheckedAudioFormat::registerBasicFormats (manager);
            const auto source = testsupport::makeSineFile ("tag-source.wav", 0.5);
            testsupport::makeWithFfmpeg ("untitled.flac", { "-i", source.getFullPathName() }).loadFileAsData (flac);
            testsupport::makeWithFfmpeg ("untitled.mp3", { "-i", source.getFullPathName(), "-c:a", "libmp3lame", "-id3v2_version", "0" })
                .loadFileAsData (mp3);
        }

        /** The title the reader of the file hands on, after checking that it is strict UTF-8 within
            the bound. */
        juce::String titleOf (const juce::String& name, const juce::MemoryBlock& file)
        {
            std::unique_ptr<juce::AudioFormatReader> reader (manager.createReaderFor (testsupport::writeBytes (name, file)));

            if (reader == nullptr)
            {
                ADD_FAILURE() << name << " did not open";
                return {};
            }

            const auto title = reader->metadataValues[juce::OggVorbisAudioFormat::id3title];
            EXPECT_TRUE (isStrictUtf8 (title));
            EXPECT_LE (std::strlen (title.toRawUTF8()), TagText::maxBytes);
            return title;
        }

        juce::AudioFormatManager manager;
        juce::MemoryBlock flac, mp3;
    };

    /** Bytes by their values. */
    std::string bytesOf (std::initializer_list<int> values)
    {
        std::string bytes;

        for (auto value : values)
            bytes += (char) value;

        return bytes;
    }
}

// Whatever bytes a tag holds, the title handed on is valid UTF-8 within the bound: a long title is
// cut between characters (2-, 3- and 4-byte ones across the bound), and each sequence that is not
// UTF-8 (Latin-1, a stray continuation byte, a cut, overlong or surrogate sequence, a code point
// beyond U+10FFFF) becomes U+FFFD; in FLAC's Vorbis comments and in MP3's ID3v2 tags, UTF-8
// (version 4) and UTF-16 (version 3), where an unpaired surrogate is the fault and libmpg123
// hands on UTF-8 of its own making from it: that must still come out valid.
TEST_F (Titles, AreValidUtf8CutBetweenCharacters)
{
    ASSERT_GT (flac.getSize(), 0u);
    ASSERT_GT (mp3.getSize(), 0u);

    const auto longTwoByte = "x" + repeated ("\xc3\xa9", 600); // 1,201 bytes: "é"
    const auto overBoundTwoByte = "y" + repeated ("\xc3\xa9", TagText::maxBytes);
    const auto overBoundThreeByte = "ab" + repeated ("\xe2\x82\xac", TagText::maxBytes); // "€"
    const auto overBoundFourByte = "abc" + repeated ("\xf0\x9f\x8e\xb5", TagText::maxBytes / 2);
    const auto valid = "\xc3\x9c" + bytesOf ({ 'b', 'e', 'r', ' ', 0xe6, 0x9d, 0xb1, 0xe4, 0xba, 0xac, ' ', 0xf0, 0x9f, 0x8e, 0xb5 });

    enum Where
    {
        flacComment = 1,
        id3Utf8 = 2,
        id3Utf16 = 4
    };

    const auto utf8 = flacComment | id3Utf8;

    const struct
    {
        const char* what;
        int where;
        std::string bytes;
        std::optional<std::string> expected; // none where only the library sees the bytes
    } cases[] = {
        { "a 1,201-byte title of two-byte characters", utf8, longTwoByte, longTwoByte },
        { "two-byte characters across the bound", utf8, overBoundTwoByte, cutBetweenCharacters (overBoundTwoByte) },
        { "three-byte characters across the bound", utf8, overBoundThreeByte, cutBetweenCharacters (overBoundThreeByte) },
        { "four-byte characters across the bound", utf8, overBoundFourByte, cutBetweenCharacters (overBoundFourByte) },
        { "valid text of every length of character", utf8, valid, valid },
        { "Latin-1", utf8, bytesOf ({ 0xdc, 'b', 'e', 'r' }), replacement + "ber" },
        { "a stray continuation byte", utf8, bytesOf ({ 'a', 0x80, 'b' }), "a" + replacement + "b" },
        { "a sequence cut at the end", utf8, bytesOf ({ 'a', 0xe2, 0x82 }), "a" + replacement },
        { "a sequence cut inside", utf8, bytesOf ({ 'a', 0xf0, 0x9f, 0x8e, 'b' }), "a" + replacement + "b" },
        { "an overlong slash", utf8, bytesOf ({ 'a', 0xc0, 0xaf, 'b' }), "a" + repeated (replacement, 2) + "b" },
        { "an overlong three-byte form", utf8, bytesOf ({ 'a', 0xe0, 0x80, 0xaf, 'b' }), "a" + repeated (replacement, 3) + "b" },
        { "an encoded surrogate", utf8, bytesOf ({ 'a', 0xed, 0xa0, 0x80, 'b' }), "a" + repeated (replacement, 3) + "b" },
        { "beyond U+10FFFF", utf8, bytesOf ({ 'a', 0xf4, 0x90, 0x80, 0x80, 'b' }), "a" + repeated (replacement, 4) + "b" },
        { "bytes that never occur in UTF-8", utf8, bytesOf ({ 'a', 0xfe, 0xff, 'b' }), "a" + repeated (replacement, 2) + "b" },
        { "UTF-16 with a character beyond the BMP", id3Utf16, utf16le ({ 'a', 0xd83c, 0xdfb5, 'b' }), bytesOf ({ 'a', 0xf0, 0x9f, 0x8e, 0xb5, 'b' }) },
        { "UTF-16 with an unpaired high surrogate", id3Utf16, utf16le ({ 'a', 0xd83c, 'b' }), std::nullopt },
        { "UTF-16 with an unpaired low surrogate", id3Utf16, utf16le ({ 'a', 0xdfb5, 'b' }), std::nullopt },
    };

    for (const auto& c : cases)
    {
        for (auto where : { flacComment, id3Utf8, id3Utf16 })
        {
            if ((c.where & where) == 0)
                continue;

            SCOPED_TRACE (juce::String (c.what) + (where == flacComment ? " in FLAC" : where == id3Utf8 ? " in ID3v2.4, UTF-8"
                                                                                                        : " in ID3v2.3, UTF-16"));
            const auto title = where == flacComment ? titleOf ("titled.flac", flacTitled (flac, c.bytes))
                                                    : titleOf ("titled.mp3", mp3Titled (mp3, where == id3Utf8 ? 4 : 3, c.bytes));

            if (c.expected.has_value())
                EXPECT_EQ (differenceFrom (title.toRawUTF8(), *c.expected), "");
            else
                EXPECT_TRUE (title.startsWithChar ('a'));
        }
    }
}

// Random bytes as a title, in both formats: always strict UTF-8 within the bound, never nothing.
TEST_F (Titles, FromRandomBytesAreValidUtf8)
{
    juce::Random random (2027);

    for (int seed = 0; seed < 40; ++seed)
    {
        SCOPED_TRACE (seed);
        std::string bytes;

        // Mostly bytes from 0x80 up, which is where UTF-8 goes wrong; no zero, which ends the text.
        for (int i = random.nextInt ({ 1, 6000 }); --i >= 0;)
            bytes += (char) (random.nextInt (4) == 0 ? random.nextInt ({ 1, 128 }) : random.nextInt ({ 128, 256 }));

        EXPECT_TRUE (titleOf ("titled.flac", flacTitled (flac, bytes)).isNotEmpty()) << "FLAC";
        EXPECT_TRUE (titleOf ("titled.mp3", mp3Titled (mp3, 4, bytes)).isNotEmpty()) << "MP3";
    }
}
