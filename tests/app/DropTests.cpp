#include "app/MainComponent.h"
#include "player/PlayableFiles.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

// Which drops the window takes: a file of a type the player opens, by its extension in any
// case, the first such of several; nothing else.
TEST (Drop, TakesTheFirstFileOfATypeThePlayerOpens)
{
    const struct
    {
        juce::StringArray dropped;
        const char* taken;
    } cases[] = {
        { { "/music/a.wav" }, "/music/a.wav" },
        { { "/music/a.MP3" }, "/music/a.MP3" },
        { { "/music/a.aiff" }, "/music/a.aiff" },
        { { "/music/a.Flac" }, "/music/a.Flac" },
        { { "/music/a.ogg" }, "/music/a.ogg" },
        { { "/notes/readme.txt", "/music/b.flac", "/music/c.wav" }, "/music/b.flac" },
        { { "/notes/readme.txt" }, "" },
        { { "/music/folder" }, "" },
        { { "relative.wav" }, "" },
        { {}, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.dropped.joinIntoString (", ").toStdString());
        EXPECT_EQ (MainComponent::firstAudioFile (c.dropped), juce::String (c.taken));
    }
}

// The dialog offers the types it always has, and a drop takes each type the dialog offers.
TEST (Drop, TakesEveryTypeTheFileDialogOffers)
{
    const auto patterns = PlayableFiles::chooserPatterns();
    EXPECT_EQ (patterns, "*.wav;*.mp3;*.aiff;*.flac");

    for (const auto& pattern : juce::StringArray::fromTokens (patterns, ";", ""))
    {
        const auto path = "/music/a" + pattern.fromFirstOccurrenceOf ("*", false, false);
        SCOPED_TRACE (path.toStdString());
        EXPECT_EQ (MainComponent::firstAudioFile ({ path }), path);
    }
}

// A dropped file loads as a chosen one does: it plays, or the error box says why not.
TEST (Drop, ADroppedFileLoadsAsAChosenOneDoes)
{
    MainComponent content;
    auto& panel = content.audioPlayer;

    const auto good = testsupport::makeSineFile ("dropped.wav", 1.0);
    ASSERT_TRUE (content.isInterestedInFileDrag ({ good.getFullPathName() }));
    content.filesDropped ({ good.getFullPathName() }, 450, 280);
    EXPECT_NE (panel.readerSource, nullptr);
    EXPECT_EQ (panel.messageBox.getBox(), nullptr);

    const auto bad = testsupport::writeBytes ("dropped-noise.wav", testsupport::randomBytes (4096, 7));
    content.filesDropped ({ bad.getFullPathName() }, 450, 280);
    EXPECT_EQ (panel.readerSource, nullptr);
    ASSERT_NE (panel.messageBox.getBox(), nullptr);
    EXPECT_EQ (panel.messageBox.getBox()->getName(), "Error loading file");

    content.filesDropped ({ "/notes/readme.txt" }, 450, 280);
    EXPECT_EQ (panel.readerSource, nullptr);
}
