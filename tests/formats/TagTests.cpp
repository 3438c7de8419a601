#include "formats/CheckedAudioFormat.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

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
