/*
 * Runs the audio player panel over a corpus of files made by a script, then over files that change
 * on disk during playback. The first test hands each corpus entry to one panel, expects either a
 * loaded source or a message box, and decodes loaded entries through a second reader to check
 * length and level. The second test alters a playing file, then stops. Both finish by loading a
 * good file into the same panel, so state left behind by earlier files shows up there.
 */
#include "player/AudioPlayerComponent.h"
#include "formats/CheckedAudioFormatReader.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace
{
    // The static local runs the script on the first call and keeps the folder for the rest of the
    // process, so either test can run alone or after the other. The expectations inside only
    // record a failure; the path is returned even then.
    juce::File corpusDir()
    {
        static const auto dir = [] {
            auto d = testsupport::scratchDir().getChildFile ("corpus");
            juce::ChildProcess process;
            const auto script = juce::File (ARDAVEL_SOURCE_DIR).getChildFile ("scripts/make-corpus").getFullPathName();
            EXPECT_TRUE (process.start (juce::StringArray { script, d.getFullPathName() }));
            // Reading drains the script's output until it ends, so the exit code asked for next is
            // the final one.
            const auto output = process.readAllProcessOutput();
            EXPECT_EQ (process.getExitCode(), 0u) << output;
            return d;
        }();

        return dir;
    }

    juce::Array<juce::File> corpusEntries()
    {
        // Not recursive, and folders count as entries too. Sorting fixes the order, which the file
        // system doesn't guarantee, so each run meets the same sequence of loads.
        auto entries = corpusDir().findChildFiles (juce::File::findFilesAndDirectories, false);
        entries.sort();
        return entries;
    }
}

TEST (Corpus, EveryEntryPlaysOrIsRefusedAndThePlayerStaysUsable)
{
    AudioPlayerComponent panel;
    panel.setSize (900, 560);
    const auto entries = corpusEntries();
    // Stops here if the script produced too little; a loop over an empty list would otherwise pass
    // without testing anything.
    ASSERT_GT (entries.size(), 100);

    int loaded = 0, refused = 0;

    for (const auto& entry : entries)
    {
        const auto name = entry.getFileName();
        SCOPED_TRACE (name);
        // The result is examined straight after this call, with no message loop run between, so
        // the panel has to accept or refuse the file before returning.
        panel.fileChosen (juce::URL (entry));

        // A refusal must also clear the source of the entry loaded before it, or this entry would
        // be counted as loaded.
        if (panel.readerSource == nullptr)
        {
            ++refused;
            EXPECT_FALSE (name.startsWith ("valid-")) << "a real recording was refused";
            EXPECT_NE (panel.messageBox.getBox(), nullptr);
            continue;
        }

        ++loaded;

        // A reader of its own: the panel's is being read by the transport's read-ahead thread.
        // (JUCE's MP3 decoder reads uninitialised memory on some garbage, so a second open of
        // random bytes may decide differently; a real recording must open every time.)
        std::unique_ptr<juce::AudioFormatReader> ownReader (panel.formatManager.createReaderFor (entry));

        if (ownReader == nullptr)
        {
            EXPECT_FALSE (name.startsWith ("valid-"));
            continue;
        }

        auto& reader = *ownReader;
        // With the bound below, a 1,000-byte entry may claim at most 64 * 1,000 + 100,000 =
        // 164,000 samples.
        EXPECT_GE (reader.lengthInSamples, 0);
        // No claim beyond what the bytes could encode (low-rate MP3 packs a few frames per byte).
        EXPECT_LE (reader.lengthInSamples, 64 * entry.getSize() + 100000);

        // Decoded to the end, nothing goes beyond the plausible level.
        const auto length = (int) reader.lengthInSamples;
        // An entry of length 0 still gets a one-sample buffer; its magnitude over 0 samples is 0,
        // which fails a "valid-" entry below.
        juce::AudioBuffer<float> buffer ((int) reader.numChannels, juce::jmax (1, length));
        reader.read (buffer.getArrayOfWritePointers(), (int) reader.numChannels, 0, length);
        EXPECT_LE (buffer.getMagnitude (0, length), CheckedAudioFormatReader::implausibleLevel);

        if (name.startsWith ("valid-"))
        {
            EXPECT_GT (buffer.getMagnitude (0, length), 0.05f) << "a real recording decoded to silence";
        }
    }

    std::cout << "corpus: " << entries.size() << " files tried, " << loaded << " loaded, " << refused << " refused" << std::endl;

    // Afterwards a good file still loads and plays. Ten seconds long, so that a slow message
    // loop (sanitizer builds) cannot miss the whole time it takes to play.
    panel.fileChosen (juce::URL (testsupport::makeSineFile ("after-corpus.wav", 10.0)));
    ASSERT_NE (panel.readerSource, nullptr);

    // Without a device the position can't advance, so only the load is checked.
    if (panel.deviceManager.getCurrentAudioDevice() != nullptr)
    {
        // Taken before playback starts, so the failure message reports only the calls made during
        // the wait.
        const auto callsBefore = panel.realtimeCallback.getCallbackCount();
        panel.togglePlayback();
        EXPECT_TRUE (testsupport::runUntil ([&] { return panel.transport->getCurrentPosition() > 0.2; }, 10000))
            << "position " << panel.transport->getCurrentPosition() << " s, transport playing " << panel.transport->isPlaying()
            << ", device calls " << (panel.realtimeCallback.getCallbackCount() - callsBefore)
            << ", output " << (panel.getOutputDevice() != nullptr ? panel.getOutputDevice()->getBackendName() : juce::String ("not ours"))
            << ", transport length " << panel.transport->getLengthInSeconds() << " s"
            << ", waveform length " << panel.thumbnailComponent.thumbnail.getTotalLength() << " s"
            << ", panel playing " << panel.isPlaying;
        panel.stopPlayback();
    }
}

TEST (Corpus, AFileChangedUnderneathWhilePlayingKeepsThePlayerAlive)
{
    AudioPlayerComponent panel;

    if (panel.deviceManager.getCurrentAudioDevice() == nullptr)
        GTEST_SKIP() << "needs an audio output device";

    struct Case
    {
        const char* what;
        std::function<void (const juce::File&)> change;
    };

    const Case cases[] = {
        { "deleted", [] (const juce::File& f) { f.deleteFile(); } },
        { "truncated", [] (const juce::File& f) { juce::FileOutputStream (f).truncate(); } },
        { "rewritten with noise", [] (const juce::File& f) { f.replaceWithData (testsupport::randomBytes (200000, 3).getData(), 200000); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The reference points into the array, so the subtraction gives the case's index:
        // changing-0.wav to changing-2.wav. Each case damages its own copy.
        const auto file = testsupport::scratchDir().getChildFile (juce::String ("changing-") + juce::String (&c - cases) + ".wav");
        testsupport::makeSineFile ("changing-source.wav", 3.0).copyFileTo (file);

        panel.fileChosen (juce::URL (file));
        ASSERT_NE (panel.readerSource, nullptr);
        panel.togglePlayback();
        // Playback must be under way before the file changes, otherwise the case would test only
        // loading.
        ASSERT_TRUE (testsupport::runUntil ([&] { return panel.transport->getCurrentPosition() > 0.2; }, 10000));

        c.change (file);
        testsupport::pump (1500);

        // Still responsive: stop works, and a good file plays.
        panel.stopPlayback();
        EXPECT_FALSE (panel.isPlaying);
    }

    panel.fileChosen (juce::URL (corpusDir().getChildFile ("valid-stereo.flac")));
    ASSERT_NE (panel.readerSource, nullptr);
    panel.togglePlayback();
    EXPECT_TRUE (testsupport::runUntil ([&] { return panel.transport->getCurrentPosition() > 0.2; }, 10000));
    panel.stopPlayback();
}
