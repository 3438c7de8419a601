#include "app/DroppedFiles.h"
#include "app/MainComponent.h"
#include "player/PlayableFiles.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace
{
    std::string takenFrom (std::string_view uriList)
    {
        const auto name = MainComponent::firstAudioFile (DroppedFiles::fromUriList (uriList));
        return name.has_value() ? name->bytes() : std::string ("(none)");
    }

    std::string uriOf (const juce::File& file)
    {
        return FileName::fromBytes (file.getFullPathName().toStdString())->toUri();
    }
}

// Which drops the window takes: a file of a type the player opens, by its extension in any
// case, the first such of several, named by its bytes as the drag's source escaped them; nothing
// else.
TEST (Drop, TakesTheFirstFileOfATypeThePlayerOpens)
{
    const struct
    {
        const char* uriList;
        std::string taken;
    } cases[] = {
        { "file:///music/a.wav\r\n", "/music/a.wav" },
        { "file:///music/a.MP3\r\n", "/music/a.MP3" },
        { "file:///music/a.aiff", "/music/a.aiff" },
        { "file:///music/a.Flac\r\n", "/music/a.Flac" },
        { "file:///music/a.ogg\r\n", "/music/a.ogg" },
        { "file:///notes/readme.txt\r\nfile:///music/b.flac\r\nfile:///music/c.wav\r\n", "/music/b.flac" },
        { "# a comment\r\nhttp://example.com/x.wav\r\nfile:///music/d.wav\r\n", "/music/d.wav" },
        { "file:///notes/readme.txt\r\n", "(none)" },
        { "file:///music/folder\r\n", "(none)" },
        { "relative.wav\r\n", "(none)" },
        { "", "(none)" },
        // Names that are not UTF-8, and escapes JUCE's own path code cannot take.
        { "file:///music/caf%E9.wav\r\n", "/music/caf\xe9.wav" },
        { "file:///tmp/.%AF.wav\r\n", "/tmp/.\xaf.wav" },
        { "file:///tmp/caf%E9/%AFy.wav\r\n", "/tmp/caf\xe9/\xafy.wav" },
        { "file:///music/a%2Bb%20c.wav\r\n", "/music/a+b c.wav" },
        { "file://localhost/music/e.wav\r\n", "/music/e.wav" },
        { "file:///music/nul%00.wav\r\nfile:///music/f.wav\r\n", "/music/f.wav" },
        { "file://elsewhere/music/g.wav\r\n", "(none)" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.uriList);
        EXPECT_EQ (takenFrom (c.uriList), c.taken);
    }
}

// The dialog offers the types it always has, and a drop takes each type the dialog offers.
TEST (Drop, TakesEveryTypeTheFileDialogOffers)
{
    const auto patterns = PlayableFiles::chooserPatterns();
    EXPECT_EQ (patterns, "*.wav;*.mp3;*.aiff;*.flac");

    for (const auto& pattern : juce::StringArray::fromTokens (patterns, ";", ""))
    {
        const auto path = "/music/a" + pattern.fromFirstOccurrenceOf ("*", false, false).toStdString();
        SCOPED_TRACE (path);
        EXPECT_EQ (takenFrom ("file://" + path + "\r\n"), path);
    }
}

// A dropped file loads as a chosen one does: it plays, or the error box says why not.
TEST (Drop, ADroppedFileLoadsAsAChosenOneDoes)
{
    MainComponent content;
    auto& panel = content.audioPlayer;

    const auto good = testsupport::makeSineFile ("dropped.wav", 1.0);
    ASSERT_TRUE (content.isInterestedInFileDrag ({ good.getFullPathName() }));
    content.namesDropped (DroppedFiles::fromUriList (uriOf (good)));
    EXPECT_NE (panel.readerSource, nullptr);
    EXPECT_EQ (panel.messageBox.getBox(), nullptr);

    const auto bad = testsupport::writeBytes ("dropped-noise.wav", testsupport::randomBytes (4096, 7));
    content.namesDropped (DroppedFiles::fromUriList (uriOf (bad)));
    EXPECT_EQ (panel.readerSource, nullptr);
    ASSERT_NE (panel.messageBox.getBox(), nullptr);
    EXPECT_EQ (panel.messageBox.getBox()->getName(), "Error loading file");

    content.namesDropped (DroppedFiles::fromUriList ("file:///notes/readme.txt"));
    EXPECT_EQ (panel.readerSource, nullptr);
}
