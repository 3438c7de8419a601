#include "player/AudioPlayerComponent.h"
#include "support/AllocationCounter.h"
#include "support/DesktopSupport.h"
#include "support/SpectrumComponentProbe.h"
#include "support/TestSupport.h"

#include "support/SinkRecorder.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::runUntil;

namespace
{
    /** While it lives, the whole process (every thread) reaches files as the user given: its
        effective user and group are the user's and it has no other group. The real user stays
        root's, so that root comes back after. */
    class ActingAs
    {
    public:
        explicit ActingAs (const passwd& user)
        {
            rootGroups.resize ((size_t)::getgroups (0, nullptr));
            rootGroups.resize ((size_t)::getgroups ((int) rootGroups.size(), rootGroups.data()));
            EXPECT_EQ (::setgroups (0, nullptr), 0);
            EXPECT_EQ (::setegid (user.pw_gid), 0);
            EXPECT_EQ (::seteuid (user.pw_uid), 0);
        }

        ~ActingAs()
        {
            EXPECT_EQ (::seteuid (0), 0);
            EXPECT_EQ (::setegid (0), 0);
            EXPECT_EQ (::setgroups (rootGroups.size(), rootGroups.data()), 0);
        }

    private:
        std::vector<gid_t> rootGroups;

        JUCE_DECLARE_NON_COPYABLE (ActingAs)
    };

    // The texts of a box's labels or buttons, as the user sees them.
    template <typename ChildType>
    juce::StringArray childTexts (juce::Component& box)
    {
        juce::StringArray texts;

        for (auto* child : box.getChildren())
        {
            if (auto* label = dynamic_cast<juce::Label*> (child); label != nullptr && std::is_same_v<ChildType, juce::Label>)
                texts.add (label->getText());

            if (auto* button = dynamic_cast<juce::TextButton*> (child); button != nullptr && std::is_same_v<ChildType, juce::TextButton>)
                texts.add (button->getButtonText());
        }

        return texts;
    }

    struct PlaybackFixture : public ::testing::Test
    {
        PlaybackFixture()
        {
            panel.setSize (900, 560);
            testsupport::pump (20); // the start values of the controls arrive
        }

        bool hasDevice() { return panel.deviceManager.getCurrentAudioDevice() != nullptr; }

        /** Whether the program's own output reaches a sound server (false while it is away). */
        bool outputConnected() { return panel.getOutputDevice() != nullptr && panel.getOutputDevice()->isConnected(); }

        void load (const juce::File& file)
        {
            panel.fileChosen (juce::URL (file));
        }

        juce::AlertWindow* openBox()
        {
            return dynamic_cast<juce::AlertWindow*> (panel.messageBox.getBox());
        }

        /** Loads a file that cannot be played: the error box is shown, nothing plays, and the
            chain that stays on show no longer reaches the transport that went. */
        void expectRefusedLoad (const juce::File& file)
        {
            load (file);

            auto* box = openBox();
            ASSERT_NE (box, nullptr);
            EXPECT_TRUE (box->isVisible());
            EXPECT_EQ (box->getName(), "Error loading file");
            // The box's only label is the text a screen reader gets: the title, then the message.
            EXPECT_EQ (childTexts<juce::Label> (*box).joinIntoString ("|"), "Error loading file. Unable to load audio file");
            ASSERT_EQ (box->getNumButtons(), 1);
            EXPECT_EQ (childTexts<juce::TextButton> (*box).joinIntoString ("|"), "OK");

            EXPECT_FALSE (panel.isPlaying);
            EXPECT_EQ (panel.readerSource, nullptr);
            EXPECT_EQ (panel.transport, nullptr);
            EXPECT_EQ (panel.sourcePlayer.getCurrentSource(), nullptr);

            panel.togglePlayback();
            EXPECT_FALSE (panel.isPlaying);
            EXPECT_EQ (panel.playButton.getButtonText(), "Play");
            EXPECT_EQ (panel.playButton.findColour (juce::TextButton::buttonColourId).getARGB(), 0xff90ee90u);

            // Asked for a block, the kept chain gives silence instead of reading freed memory.
            ASSERT_EQ (panel.chain->inputSource, nullptr);
            juce::AudioBuffer<float> block (2, 512);
            block.clear();
            panel.chain->prepareToPlay (512, 44100.0);
            panel.chain->getNextAudioBlock (juce::AudioSourceChannelInfo (block));
            EXPECT_EQ (block.getMagnitude (0, 512), 0.0f);
        }

        int visibleAlertWindows()
        {
            int count = 0;
            auto& desktop = juce::Desktop::getInstance();

            for (int i = 0; i < desktop.getNumComponents(); ++i)
                if (auto* box = dynamic_cast<juce::AlertWindow*> (desktop.getComponent (i)))
                    count += box->isVisible() ? 1 : 0;

            return count;
        }

        AudioPlayerComponent panel;
    };

    struct Scheduling
    {
        int policy = -1, priority = -1;
    };

    // How the kernel schedules this process's thread of that id, from /proc.
    Scheduling schedulingOfThread (int threadId)
    {
        // Fields after the name, which ends at the last ')': state is field 3, rt_priority 40, policy 41.
        const auto stat = juce::File ("/proc/self/task").getChildFile (juce::String (threadId)).getChildFile ("stat").loadFileAsString();
        auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false), " ", {});
        fields.removeEmptyStrings();

        if (fields.size() >= 39)
            return { fields[38].getIntValue(), fields[37].getIntValue() };

        return {};
    }

    juce::MemoryBlock headOf (const juce::File& file, size_t bytes)
    {
        juce::MemoryBlock block;
        file.loadFileAsData (block);
        block.setSize (juce::jmin (bytes, block.getSize()));
        return block;
    }

    juce::File symbolicLink (const juce::String& name, const juce::String& target)
    {
        const auto link = testsupport::scratchDir().getChildFile (name);
        link.deleteFile();
        EXPECT_EQ (::symlink (target.toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
        return link;
    }

    juce::File fifo (const juce::String& name)
    {
        const auto file = testsupport::scratchDir().getChildFile (name);
        file.deleteFile();
        EXPECT_EQ (::mkfifo (file.getFullPathName().toRawUTF8(), 0600), 0);
        return file;
    }

    juce::File folder (const juce::String& name)
    {
        const auto dir = testsupport::scratchDir().getChildFile (name);
        EXPECT_TRUE (dir.createDirectory().wasOk());
        return dir;
    }
}

TEST_F (PlaybackFixture, EachFormatLoadsAndShowsNoBox)
{
    for (auto name : { "tone.wav", "tone.aiff", "tone.flac", "tone.ogg", "tone.mp3" })
    {
        SCOPED_TRACE (name);
        panel.chain->processor.cutoffFrequency = 1234; // marks the chain that is about to be replaced
        load (testsupport::makeSineFile (name, 1.0));

        ASSERT_NE (panel.readerSource, nullptr);
        ASSERT_NE (panel.reader, nullptr);
        EXPECT_EQ (panel.reader->sampleRate, 44100.0);
        EXPECT_EQ (panel.reader->numChannels, 2u);
        EXPECT_NEAR ((double) panel.reader->lengthInSamples / 44100.0, 1.0, 0.06);
        EXPECT_EQ (panel.chain->processor.cutoffFrequency, 20000);
        EXPECT_EQ (openBox(), nullptr);
        EXPECT_EQ (panel.playButton.getButtonText(), "Play");

        if (hasDevice())
        {
            EXPECT_NEAR (panel.transport->getLengthInSeconds(), 1.0, 0.06);
        }
    }
}

TEST_F (PlaybackFixture, UnreadableFilesShowTheBoxStopPlaybackAndKeepTheWaveform)
{
    const auto good = testsupport::makeSineFile ("good.wav", 2.0);
    load (good);
    ASSERT_NE (panel.readerSource, nullptr);
    runUntil ([this] { return panel.thumbnailComponent.thumbnail.isFullyLoaded(); }, 5000);
    const auto waveformLength = panel.thumbnailComponent.thumbnail.getTotalLength();
    EXPECT_NEAR (waveformLength, 2.0, 0.01);

    panel.togglePlayback();

    struct Case
    {
        const char* what;
        juce::File file;
    };

    const Case cases[] = {
        { "a header cut short", testsupport::writeBytes ("cut.wav", headOf (good, 30)) },
        { "random bytes named .wav", testsupport::writeBytes ("random.wav", testsupport::randomBytes (20000, 7)) },
        { "an empty file", testsupport::writeBytes ("empty.wav", {}) },
        { "a WAV of no frames", testsupport::writeWav (testsupport::scratchDir().getChildFile ("no-frames.wav"), juce::AudioBuffer<float> (2, 0), 44100.0, 16) },
        { "a text file named .flac", testsupport::writeBytes ("text.flac", juce::MemoryBlock ("not audio at all\n", 17)) },
        { "a missing file", testsupport::scratchDir().getChildFile ("missing.wav") },
        { "a symbolic link to itself", symbolicLink ("loop.wav", "loop.wav") },
        { "a symbolic link to nothing", symbolicLink ("dangling.wav", "nowhere.wav") },
        { "a name longer than a folder entry may be", testsupport::scratchDir().getChildFile (juce::String::repeatedString ("x", 300) + ".wav") },
        { "a path longer than a path may be", testsupport::scratchDir().getChildFile (juce::String::repeatedString ("d/", 2100) + "deep.wav") },
        { "a FIFO", fifo ("pipe.wav") },
        { "a folder", folder ("folder.wav") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        expectRefusedLoad (c.file);
        EXPECT_EQ (panel.thumbnailComponent.thumbnail.getTotalLength(), waveformLength);
    }

    // Each failure replaced the previous box: one is open.
    testsupport::pump (50);
    EXPECT_EQ (visibleAlertWindows(), 1);

    // A good file afterwards plays again.
    load (good);
    EXPECT_NE (panel.readerSource, nullptr);
}

TEST_F (PlaybackFixture, PlayWithNothingLoadedDoesNothing)
{
    panel.togglePlayback();
    EXPECT_FALSE (panel.isPlaying);
    EXPECT_EQ (panel.playButton.getButtonText(), "Play");
}

TEST_F (PlaybackFixture, SameFileAgainRebuildsChainAndTransportAndResetsTheFilterKeepingTheVolume)
{
    const auto file = testsupport::makeSineFile ("again.wav", 1.0);
    load (file);
    runUntil ([this] { return panel.thumbnailComponent.thumbnail.isFullyLoaded(); }, 5000);

    panel.filterBox.setSelectedId (2, juce::sendNotificationSync);
    panel.volumeSlider.setValue (40, juce::sendNotificationSync);
    panel.cutoffSlider.setValue (3000, juce::sendNotificationSync);

    panel.chain->processor.filterQ = 2.0f; // marks the chain that is about to be replaced
    panel.transport->setGain (0.5f);       // and the transport
    load (file);

    EXPECT_EQ (panel.chain->processor.filterQ, 0.707f);
    EXPECT_EQ (panel.transport->getGain(), 1.0f);
    EXPECT_TRUE (panel.thumbnailComponent.thumbnail.isFullyLoaded()); // not scanned again

    testsupport::pump (50);
    EXPECT_EQ (panel.cutoffSlider.getValue(), 20000.0);

    // The listener's volume is the new chain's, and the bus's.
    EXPECT_EQ (panel.volumeSlider.getValue(), 40.0);
    EXPECT_EQ (panel.chain->processor.volumeGain, 0.4f);

    // The list is back on "Low Pass" with the cut-off, and that is what the new chain runs.
    EXPECT_EQ (panel.filterBox.getSelectedId(), 1);
    EXPECT_EQ (panel.chain->processor.filterType, 1);
    EXPECT_EQ (panel.chain->processor.cutoffFrequency, 20000);
}

TEST_F (PlaybackFixture, StopRewindsAndTheNextPlayStartsFromTheBeginning)
{
    if (! hasDevice())
        GTEST_SKIP() << "needs an audio output device";

    load (testsupport::makeSineFile ("rewind.wav", 3.0));
    panel.togglePlayback();

    EXPECT_TRUE (panel.isPlaying);
    EXPECT_EQ (panel.playButton.getButtonText(), "Stop");
    EXPECT_EQ (panel.playButton.findColour (juce::TextButton::buttonColourId).getARGB(), 0xffff8c00u);
    EXPECT_EQ (panel.playButton.findColour (juce::TextButton::textColourOffId).getARGB(), 0xffffffffu);

    ASSERT_TRUE (runUntil ([this] { return panel.transport->getCurrentPosition() > 0.3; }, 5000));

    panel.togglePlayback();
    EXPECT_FALSE (panel.isPlaying);
    EXPECT_EQ (panel.playButton.getButtonText(), "Play");
    EXPECT_EQ (panel.transport->getCurrentPosition(), 0.0);

    panel.togglePlayback();
    EXPECT_LT (panel.transport->getCurrentPosition(), 0.1);
    panel.stopPlayback();
}

TEST_F (PlaybackFixture, TheAudioThreadRunsInRealTimeWhenTheSystemAllowsIt)
{
    if (! hasDevice())
        GTEST_SKIP() << "needs an audio output device";

    // Real-time scheduling needs CAP_SYS_NICE (bit 23 of the effective set; root in a container
    // may lack it) or a high enough RLIMIT_RTPRIO.
    const auto capabilities = juce::File ("/proc/self/status").loadFileAsString().fromFirstOccurrenceOf ("CapEff:", false, false).upToFirstOccurrenceOf ("\n", false, false).trim();
    const auto hasSysNice = (capabilities.getHexValue64() & (1LL << 23)) != 0;
    rlimit limit {};
    getrlimit (RLIMIT_RTPRIO, &limit);
    const auto allowed = hasSysNice || limit.rlim_cur >= (rlim_t) RealtimeCallback::priority;

    load (testsupport::makeSineFile ("realtime.wav", 2.0));
    panel.togglePlayback();
    ASSERT_TRUE (runUntil ([this] { return panel.transport->getCurrentPosition() > 0.2; }, 5000));

    const auto scheduling = schedulingOfThread (panel.realtimeCallback.getLastThreadId());
    ASSERT_NE (scheduling.policy, -1) << "the output's thread is not there";

    // At least the priority asked for: PipeWire's own data thread may have been given more.
    if (allowed)
    {
        EXPECT_EQ (scheduling.policy, SCHED_FIFO);
        EXPECT_GE (scheduling.priority, RealtimeCallback::priority);
    }
    else
    {
        EXPECT_EQ (scheduling.policy, SCHED_OTHER);
    }

    EXPECT_EQ (panel.realtimeCallback.isRealtime(), allowed);
    panel.stopPlayback();
}

TEST_F (PlaybackFixture, EndOfFileReturnsToThePlayLookAndPlaysAgainFromTheStart)
{
    if (! hasDevice())
        GTEST_SKIP() << "needs an audio output device";

    load (testsupport::makeSineFile ("short.wav", 0.5));
    runUntil ([this] { return panel.thumbnailComponent.thumbnail.isFullyLoaded(); }, 5000);
    panel.togglePlayback();
    ASSERT_TRUE (panel.isPlaying);

    ASSERT_TRUE (runUntil ([this] { return ! panel.isPlaying; }, 5000)) << "still playing long after the end";
    EXPECT_EQ (panel.playButton.getButtonText(), "Play");
    EXPECT_EQ (panel.playButton.findColour (juce::TextButton::buttonColourId).getARGB(), 0xff90ee90u);
    EXPECT_EQ (panel.transport->getCurrentPosition(), 0.0);

    panel.togglePlayback();
    EXPECT_TRUE (panel.isPlaying);
    EXPECT_LT (panel.transport->getCurrentPosition(), 0.1);
    panel.stopPlayback();
}

TEST_F (PlaybackFixture, ASecondLoadClickWhileTheChooserIsOpenOpensNothing)
{
    if (! testsupport::hasDisplay())
        GTEST_SKIP() << "the native chooser needs an X display";

    panel.openFileChooser();
    auto* first = panel.chooser.get();
    ASSERT_NE (first, nullptr);

    panel.loadButton.triggerClick();
    testsupport::pump (50);
    EXPECT_EQ (panel.chooser.get(), first);
}

TEST_F (PlaybackFixture, LoadingFileAfterFileHoldsNoMoreMemory)
{
    if (! ScopedAllocationCount::isAvailable())
        GTEST_SKIP() << "sanitizer builds keep their own heap";

    // Each load builds a new chain (and with it a new FFT) after the old one is gone.
    const auto file = testsupport::makeSineFile ("again.wav", 1.0);
    const auto heapInUse = [] { return (double) mallinfo2().uordblks; };

    for (int i = 0; i < 5; ++i)
        load (file);

    testsupport::pump (100);
    const auto before = heapInUse();

    for (int i = 0; i < 40; ++i)
    {
        load (file);
        testsupport::pump (5);
    }

    testsupport::pump (100);
    EXPECT_LT (heapInUse() - before, 1.0e6) << "heap grew by " << (heapInUse() - before) / 1024.0 << " kB over 40 loads";
}

TEST_F (PlaybackFixture, PlaybackCarriesOnAfterTheSoundServerRestarts)
{
    // Restarting the server is only done to the private one scripts/with-desktop starts.
    if (! hasDevice() || ! testsupport::usesThePrivateSoundServer())
        GTEST_SKIP() << "needs the private sound server of scripts/with-desktop";

    load (testsupport::makeSineFile ("restart.wav", 30.0));
    panel.volumeSlider.setValue (25, juce::sendNotificationSync);
    panel.togglePlayback();
    ASSERT_TRUE (runUntil ([this] { return panel.transport->getCurrentPosition() > 0.3; }, 5000));
    // The meter shows what is heard, which follows what the transport has made by the output's delay.
    ASSERT_TRUE (runUntil ([this] { return panel.chain->peakMeterLeft.getLevelDb() > -90.0f; }, 3000));
    testsupport::pump (300);
    const auto levelBefore = panel.chain->peakMeterLeft.getLevelDb();

    ASSERT_EQ (testsupport::soundServer ("--restart"), 0);

    // Still playing, from where it was, and moving on again within a second of the server's
    // return: the output finds it by itself.
    EXPECT_TRUE (panel.isPlaying);
    EXPECT_LT (panel.transport->getCurrentPosition(), 5.0);
    const auto stalledAt = panel.transport->getCurrentPosition();
    ASSERT_TRUE (runUntil ([&] { return panel.transport->getCurrentPosition() > stalledAt + 0.1; }, 1100))
        << "the output did not come back within a second of the server";
    const auto before = panel.transport->getCurrentPosition();
    testsupport::pump (2000);
    const auto advanced = panel.transport->getCurrentPosition() - before;
    EXPECT_GT (advanced, 1.5);
    EXPECT_LT (advanced, 2.5);

    // At the volume the listener set, not back at full.
    EXPECT_EQ (panel.volumeSlider.getValue(), 25.0);
    EXPECT_NEAR (panel.chain->peakMeterLeft.getLevelDb(), levelBefore, 0.5);
    ASSERT_NE (panel.getOutputDevice(), nullptr);
    EXPECT_TRUE (panel.getOutputDevice()->isConnected());

    // Root may schedule in real time: the output's thread, new or not, runs so.
    if (::geteuid() == 0)
    {
        EXPECT_TRUE (panel.realtimeCallback.isRealtime());
    }
    panel.stopPlayback();
}

TEST_F (PlaybackFixture, APathThroughAFolderWithoutSearchPermissionShowsTheBox)
{
    // Root searches every folder: run as root, as CI runs, the folder belongs to "nobody" and
    // the whole load is made as nobody, as a user without the permission makes it.
    const auto* nobody = ::geteuid() == 0 ? ::getpwnam ("nobody") : nullptr;

    if (::geteuid() == 0)
    {
        ASSERT_NE (nobody, nullptr);
    }

    const auto locked = folder ("locked");
    const auto inside = locked.getChildFile ("tone.wav");
    ASSERT_TRUE (testsupport::makeSineFile ("unlocked.wav", 1.0).copyFileTo (inside));

    if (nobody != nullptr)
    {
        ASSERT_EQ (::chown (locked.getFullPathName().toRawUTF8(), nobody->pw_uid, nobody->pw_gid), 0);
    }

    struct Unlock
    {
        ~Unlock() { ::chmod (dir.getFullPathName().toRawUTF8(), 0700); }
        juce::File dir;
    } unlock { locked };

    std::optional<ActingAs> acting;

    if (nobody != nullptr)
        acting.emplace (*nobody);

    const auto reachable = [&] { return ::faccessat (AT_FDCWD, inside.getFullPathName().toRawUTF8(), R_OK, AT_EACCESS) == 0; };

    ASSERT_TRUE (reachable()) << "the file is readable while its folder may be searched";
    ASSERT_EQ (::chmod (locked.getFullPathName().toRawUTF8(), 0600), 0);
    ASSERT_FALSE (reachable());

    expectRefusedLoad (inside);
}

TEST_F (PlaybackFixture, AFileOverwrittenOnDiskStopsAtItsNewEnd)
{
    if (! hasDevice())
        GTEST_SKIP() << "needs an audio output device";

    // A long file is loaded and its waveform scanned, then a one-second file is written over
    // it under the same name and loaded. When size and time stay the same (two seconds of mono
    // are as many bytes as one of stereo) the waveform cannot tell: the end must still be found.
    const auto sine = [] (double seconds, int channels) {
        return juce::StringArray { "-f", "lavfi", "-i", "sine=frequency=440:duration=" + juce::String (seconds), "-ac", juce::String (channels) };
    };

    struct Case
    {
        const char* what;
        juce::File before;
        double beforeSeconds;
        bool waveformCanTell;
    };

    const Case cases[] = {
        { "four seconds, then one of another size", testsupport::makeWithFfmpeg ("four-stereo.wav", sine (4.0, 2)), 4.0, true },
        { "two seconds of mono, then one of stereo, same size and time", testsupport::makeWithFfmpeg ("two-mono.wav", sine (2.0, 1)), 2.0, false },
    };

    const auto after = testsupport::makeWithFfmpeg ("one-stereo.wav", sine (1.0, 2));
    const juce::Time sameTime (2024, 0, 1, 12, 0);
    int n = 0;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto file = testsupport::scratchDir().getChildFile ("overwritten-" + juce::String (++n) + ".wav");
        ASSERT_TRUE (c.before.copyFileTo (file));
        ASSERT_TRUE (file.setLastModificationTime (sameTime));

        if (! c.waveformCanTell)
        {
            ASSERT_EQ (c.before.getSize(), after.getSize());
        }

        load (file);
        ASSERT_TRUE (runUntil ([&] { return panel.thumbnailComponent.thumbnail.isFullyLoaded()
                                            && std::abs (panel.thumbnailComponent.thumbnail.getTotalLength() - c.beforeSeconds) < 0.01; }, 5000));

        testsupport::overwriteInPlace (file, after, sameTime);
        load (file);
        ASSERT_NEAR (panel.transport->getLengthInSeconds(), 1.0, 0.01);

        if (c.waveformCanTell)
        {
            EXPECT_TRUE (runUntil ([this] { return panel.thumbnailComponent.thumbnail.isFullyLoaded()
                                                   && std::abs (panel.thumbnailComponent.thumbnail.getTotalLength() - 1.0) < 0.01; }, 5000))
                << "the waveform still shows " << panel.thumbnailComponent.thumbnail.getTotalLength() << " s";
        }

        panel.togglePlayback();
        ASSERT_TRUE (panel.isPlaying);
        EXPECT_TRUE (runUntil ([this] { return ! panel.isPlaying; }, 3000)) << "still \"Stop\" at " << panel.transport->getCurrentPosition() << " s";
        EXPECT_EQ (panel.playButton.getButtonText(), "Play");
        EXPECT_EQ (panel.playButton.findColour (juce::TextButton::buttonColourId).getARGB(), 0xff90ee90u);
        EXPECT_EQ (panel.transport->getCurrentPosition(), 0.0);
        panel.stopPlayback();
    }
}

TEST_F (PlaybackFixture, ALoadPutsTheFilterListBackOnLowPassAndTheNewFileIsHeardUnfilteredAtTheVolumeSet)
{
    const auto file = testsupport::makeSineFile ("unfiltered.wav", 3.0);
    std::unique_ptr<juce::AudioFormatReader> reader (panel.formatManager.createReaderFor (file));
    ASSERT_NE (reader, nullptr);
    const auto samples = testsupport::readAll (*reader, 4096);
    const auto fileLevelDb = juce::Decibels::gainToDecibels (samples.getMagnitude (0, 0, samples.getNumSamples()));

    for (const int shownType : { 2, 3 })
    {
        SCOPED_TRACE (panel.filterBox.getItemText (shownType - 1));
        panel.filterBox.setSelectedId (shownType, juce::sendNotificationSync);
        panel.volumeSlider.setValue (40, juce::sendNotificationSync);
        panel.cutoffSlider.setValue (20000, juce::sendNotificationSync);

        load (file);
        testsupport::pump (50);

        // All three controls show what plays: a 20000 Hz low pass at the volume the knob was left at.
        EXPECT_EQ (panel.filterBox.getSelectedId(), 1);
        EXPECT_EQ (panel.filterBox.getText(), "Low Pass");
        EXPECT_EQ (panel.cutoffSlider.getValue(), 20000.0);
        EXPECT_EQ (panel.volumeSlider.getValue(), 40.0);
        EXPECT_EQ (panel.chain->processor.filterType, 1);
        EXPECT_EQ (panel.chain->processor.cutoffFrequency, 20000);

        if (! hasDevice())
            continue;

        // What the device gets, after the filter and the gain, is the file's own level at that
        // volume, from the first block on: never louder than asked for.
        const auto expectedDb = fileLevelDb + juce::Decibels::gainToDecibels (0.4f);
        auto loudestDb = -100.0f;
        panel.togglePlayback();
        EXPECT_TRUE (runUntil ([&] {
            loudestDb = juce::jmax (loudestDb, panel.chain->peakMeterLeft.getLevelDb(), panel.chain->peakMeterRight.getLevelDb());
            return panel.transport->getCurrentPosition() > 0.5;
        },
                               5000));
        EXPECT_NEAR (panel.chain->peakMeterLeft.getLevelDb(), expectedDb, 0.5);
        EXPECT_NEAR (panel.chain->peakMeterRight.getLevelDb(), expectedDb, 0.5);
        EXPECT_LT (loudestDb, expectedDb + 0.5f);
        panel.stopPlayback();
    }
}

TEST_F (PlaybackFixture, AFileLoadedWhileTheDeviceIsAwayPlaysOnceItReturns)
{
    // Stopping the server is only done to the private one scripts/with-desktop starts.
    if (! hasDevice() || ! testsupport::usesThePrivateSoundServer())
        GTEST_SKIP() << "needs the private sound server of scripts/with-desktop";

    // Whatever happens to this test, the next ones find a server.
    struct ServerBack
    {
        ~ServerBack()
        {
            if (std::system ("pactl info > /dev/null 2>&1") != 0)
                testsupport::soundServer ({});
        }
    } serverBack;

    const auto file = testsupport::makeSineFile ("while-away.wav", 30.0);

    struct Case
    {
        const char* what;
        bool playWhileAway, stopWhileAway;
    };

    const Case cases[] = {
        { "Play pressed once the device is back", false, false },
        { "Play pressed while the device is away", true, false },
        { "Play and Stop pressed while the device is away, Play once it is back", true, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The device stays open while its server is away; its output notices the server gone.
        ASSERT_EQ (testsupport::soundServer ("--stop"), 0);
        ASSERT_TRUE (runUntil ([this] { return ! outputConnected(); }, 5000)) << "the output did not notice its server gone";
        ASSERT_TRUE (hasDevice());

        load (file);

        if (c.playWhileAway)
            panel.togglePlayback();

        if (c.stopWhileAway)
            panel.togglePlayback();

        ASSERT_EQ (testsupport::soundServer ({}), 0);
        ASSERT_TRUE (runUntil ([this] { return outputConnected(); }, 2000)) << "the output did not find the server again";

        if (! panel.isPlaying)
            panel.togglePlayback();

        EXPECT_TRUE (panel.isPlaying);
        EXPECT_TRUE (runUntil ([this] { return panel.transport->getCurrentPosition() > 0.3; }, 5000))
            << "nothing plays: the transport stands at " << panel.transport->getCurrentPosition() << " s";
        EXPECT_GT (panel.chain->peakMeterLeft.getLevelDb(), -30.0f);
        panel.stopPlayback();
    }
}

// A file at another rate than the device's reaches the transport already converted, and the
// transport's seconds stay the file's own: its length, a move of the play position, the end.
TEST_F (PlaybackFixture, AFileAtAnotherRateKeepsItsOwnTime)
{
    if (! hasDevice())
        GTEST_SKIP() << "needs an audio output device";

    const auto deviceRate = panel.deviceManager.getCurrentAudioDevice()->getCurrentSampleRate();
    const auto oneSample = 1.0 / deviceRate;

    for (int rate : { 22050, 44100, 48000, 96000 })
    {
        SCOPED_TRACE (juce::String (rate) + " Hz file on a " + juce::String (deviceRate) + " Hz device");
        load (testsupport::makeSineFile ("rate-" + juce::String (rate) + ".wav", 0.7, rate));
        ASSERT_NE (panel.convertedSource, nullptr);
        EXPECT_EQ (panel.convertedSource->passesThrough(), juce::roundToInt (deviceRate) == rate);

        const auto fileSeconds = (double) panel.reader->lengthInSamples / panel.reader->sampleRate;
        EXPECT_NEAR (panel.transport->getLengthInSeconds(), fileSeconds, oneSample);

        panel.movePlayPosition (0.25);
        EXPECT_NEAR (panel.transport->getCurrentPosition(), 0.25, oneSample);

        panel.togglePlayback();
        ASSERT_TRUE (panel.isPlaying);
        EXPECT_TRUE (runUntil ([this] { return ! panel.isPlaying; }, 5000)) << "still \"Stop\" at " << panel.transport->getCurrentPosition() << " s";
        EXPECT_EQ (panel.transport->getCurrentPosition(), 0.0);
    }
}

// The transport stops by itself at the end of the file and says so in a message; when the
// position is moved back before the message is handled (a drag past the end and back, Left,
// Right or Home just as the file ends), the panel still goes back to "Play" at the start.
TEST_F (PlaybackFixture, TheEndIsFoundWhenThePositionMovesBackBeforeItsMessageIsHandled)
{
    if (! hasDevice())
        GTEST_SKIP() << "needs an audio output device";

    load (testsupport::makeSineFile ("moved-back.wav", 0.5));
    ASSERT_TRUE (runUntil ([this] { return panel.thumbnailComponent.thumbnail.isFullyLoaded(); }, 5000));

    auto& view = panel.thumbnailComponent;
    const auto dragTo = [&view] (int x) {
        const juce::Point<float> at ((float) x, 30.0f);
        const auto now = juce::Time::getCurrentTime();
        view.mouseDrag ({ juce::Desktop::getInstance().getMainMouseSource(), at, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier),
                          juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &view, &view, now, at, now, 1, true });
    };
    const auto press = [this] (int keyCode) { panel.keys.keyPressed (juce::KeyPress (keyCode), &panel); };

    struct Case
    {
        const char* what;
        std::function<void()> whilePlaying, afterTheEnd;
    };

    const Case cases[] = {
        { "Home", [] {}, [&] { press (juce::KeyPress::homeKey); } },
        { "Left", [] {}, [&] { press (juce::KeyPress::leftKey); } },
        { "Right", [] {}, [&] { press (juce::KeyPress::rightKey); } },
        { "a drag past the end and back", [&] { dragTo (view.getWidth() + 40); }, [&] { dragTo (90); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        panel.togglePlayback();
        ASSERT_TRUE (panel.isPlaying);
        c.whilePlaying();

        // The transport stops at the end; its message waits, as no message is handled here.
        for (int i = 0; i < 1000 && panel.transport->isPlaying(); ++i)
            juce::Thread::sleep (5);

        ASSERT_FALSE (panel.transport->isPlaying()) << "the transport never reached the end";
        c.afterTheEnd();

        EXPECT_TRUE (runUntil ([this] { return ! panel.isPlaying; }, 3000))
            << "still \"Stop\" over silence at " << panel.transport->getCurrentPosition() << " s";
        EXPECT_EQ (panel.playButton.getButtonText(), "Play");
        EXPECT_EQ (panel.playButton.findColour (juce::TextButton::buttonColourId).getARGB(), 0xff90ee90u);
        EXPECT_EQ (panel.transport->getCurrentPosition(), 0.0);
        panel.stopPlayback();
    }
}

// A file that cannot be played, chosen while another plays, leaves the chain on show with
// nothing to play: its spectrum and meters fall to the floor as on silence.
TEST_F (PlaybackFixture, AFailedLoadDuringPlaybackLetsTheSpectrumAndMetersFall)
{
    if (! hasDevice())
        GTEST_SKIP() << "needs an audio output device";

    const auto good = testsupport::makeSineFile ("before-a-failure.wav", 10.0, 44100, 1000.0);
    const auto meters = [this] { return std::array { &panel.chain->peakMeterLeft, &panel.chain->peakMeterRight,
                                                     &panel.chain->rmsMeterLeft, &panel.chain->rmsMeterRight }; };
    const auto highestBandTarget = [this] {
        auto highest = -1000.0f;

        for (int k = 0; k < SpectrumComponent::bandCount; ++k)
            highest = juce::jmax (highest, SpectrumComponentProbe::band (panel.chain->spectrum, k).smoother.getTargetValue());

        return highest;
    };

    struct Case
    {
        const char* what;
        juce::File file;
    };

    const Case cases[] = {
        { "random bytes named .wav", testsupport::writeBytes ("noise-after-a-tone.wav", testsupport::randomBytes (20000, 11)) },
        { "a missing file", testsupport::scratchDir().getChildFile ("gone-after-a-tone.wav") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        load (good);
        panel.togglePlayback();
        ASSERT_TRUE (runUntil ([&] {
            for (auto* meter : meters())
                if (meter->getLevelDb() < -50.0f)
                    return false;

            return highestBandTarget() > -60.0f;
        },
                               5000))
            << "the tone never showed";

        load (c.file);
        ASSERT_EQ (panel.readerSource, nullptr);

        EXPECT_TRUE (runUntil ([&] {
            for (auto* meter : meters())
                if (meter->getLevelDb() > -100.0f)
                    return false;

            return highestBandTarget() <= -100.0f;
        },
                               3000))
            << "meters at " << meters()[0]->getLevelDb() << ", " << meters()[1]->getLevelDb() << ", " << meters()[2]->getLevelDb() << ", " << meters()[3]->getLevelDb() << " dB; the highest band aims at " << highestBandTarget() << " dB";
    }
}

namespace
{
    /** What the sound server's null sink plays for the given time, mono, at its 44100 Hz. */
    std::vector<float> recordTheSink (double seconds)
    {
        const auto file = testsupport::scratchDir().getChildFile ("sink.raw");
        file.deleteFile();

        juce::ChildProcess parec;
        EXPECT_TRUE (parec.start (juce::StringArray { "timeout", "-s", "INT", juce::String (seconds), "parec", "-d", "capture.monitor",
                                                      "--format=float32le", "--rate=44100", "--channels=1", "--latency-msec=20", "--raw",
                                                      file.getFullPathName() },
                                  0));
        EXPECT_TRUE (runUntil ([&] { return ! parec.isRunning(); }, juce::roundToInt (seconds * 1000.0) + 5000));

        juce::MemoryBlock bytes;
        file.loadFileAsData (bytes);
        std::vector<float> samples (bytes.getSize() / sizeof (float));
        std::memcpy (samples.data(), bytes.getData(), samples.size() * sizeof (float));
        return samples;
    }
}

// A device reopened at another rate while a file plays gets the file converted to that rate
// from where it was: the transport's interpolator, left to convert it a second time, would add
// images of the tone (a 15 kHz tone in a 44.1 kHz file on a 48 kHz device: one at 18.9 kHz).
TEST_F (PlaybackFixture, ADeviceReopenedAtAnotherRateGetsTheFileConvertedToIt)
{
    // What is heard is recorded from the null sink of scripts/with-desktop.
    if (! hasDevice() || ! testsupport::usesThePrivateSoundServer())
        GTEST_SKIP() << "needs the private sound server of scripts/with-desktop";

    load (testsupport::makeSineFile ("tone-at-15k.wav", 30.0, 44100, 15000.0));
    panel.togglePlayback();
    ASSERT_TRUE (runUntil ([this] { return panel.transport->getCurrentPosition() > 1.0; }, 5000));

    const struct
    {
        double deviceRate, imageFrequency;
    } cases[] = { { 48000.0, 18900.0 }, { 44100.0, 0.0 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.deviceRate) + " Hz device");
        auto setup = panel.deviceManager.getAudioDeviceSetup();
        setup.sampleRate = c.deviceRate;
        ASSERT_EQ (panel.deviceManager.setAudioDeviceSetup (setup, true), juce::String());
        ASSERT_NE (panel.deviceManager.getCurrentAudioDevice(), nullptr);

        if (panel.deviceManager.getCurrentAudioDevice()->getCurrentSampleRate() != c.deviceRate)
            GTEST_SKIP() << "the device does not open at " << c.deviceRate << " Hz";

        const auto before = panel.transport->getCurrentPosition();

        // Still playing, on from where it was: a reopened output waits a moment before it
        // asks for its first blocks.
        EXPECT_TRUE (runUntil ([&] { return panel.transport->getCurrentPosition() > before + 0.3; }, 5000))
            << "the transport stands at " << panel.transport->getCurrentPosition() << " s";
        EXPECT_LT (panel.transport->getCurrentPosition(), before + 3.0);
        EXPECT_TRUE (panel.isPlaying);
        EXPECT_TRUE (panel.transport->isPlaying());
        EXPECT_NEAR (panel.transport->getLengthInSeconds(), 30.0, 0.01);

        const auto heard = recordTheSink (1.5);
        ASSERT_GT (heard.size(), 22050u);
        const std::vector<float> middle (heard.end() - 16384, heard.end());
        const auto tone = testsupport::toneAmplitude (middle.data(), middle.size(), 15000.0, 44100.0);
        EXPECT_GT (tone, 0.02);

        if (c.imageFrequency > 0.0)
        {
            const auto imageDbc = juce::Decibels::gainToDecibels (testsupport::toneAmplitude (middle.data(), middle.size(), c.imageFrequency, 44100.0) / tone, -200.0);
            EXPECT_LT (imageDbc, -60.0) << "an image of the tone at " << c.imageFrequency << " Hz";
        }
    }

    panel.stopPlayback();
}

// Mixers show the stream by the file's name when it has no title tag: in valid UTF-8, whatever
// bytes the name holds (a name from another system's encoding, or none at all).
TEST_F (PlaybackFixture, TheStreamIsNamedForTheFileWhateverBytesItsNameHolds)
{
    if (! outputConnected())
        GTEST_SKIP() << "no sound server";

    const auto source = testsupport::makeSineFile ("named.wav", 0.5);

    struct Case
    {
        std::string nameBytes;
        const char* shown; // UTF-8
    };

    for (const auto& c : { Case { "Caf\xe9.wav", "Caf\xef\xbf\xbd.wav" },
                           Case { "\xff\xfe tone.wav", "\xef\xbf\xbd\xef\xbf\xbd tone.wav" },
                           Case { "Premi\xc3\xa8re.wav", "Premi\xc3\xa8re.wav" } })
    {
        SCOPED_TRACE (c.shown);
        const auto path = testsupport::scratchDir().getFullPathName().toStdString() + "/" + c.nameBytes;
        ::unlink (path.c_str());
        ASSERT_EQ (::link (source.getFullPathName().toRawUTF8(), path.c_str()), 0);

        panel.fileChosen (FileName::fromBytes (path));
        ASSERT_NE (panel.reader, nullptr);

        const auto wanted = "media.name = \"" + juce::String::fromUTF8 (c.shown) + "\"";
        juce::String inputs;

        for (int i = 0; i < 40 && ! inputs.contains (wanted); ++i)
        {
            testsupport::pump (50);
            inputs = testsupport::commandOutput ({ "pactl", "list", "sink-inputs" });
        }

        EXPECT_TRUE (inputs.contains (wanted)) << inputs;
        ::unlink (path.c_str());
    }
}

// While the sound server is away nothing asks for blocks: Stop and Pause still answer at once,
// Stop rewinding and Pause keeping the place, and the file plays from there once it is back.
TEST_F (PlaybackFixture, StopAndPauseAnswerAtOnceWhileTheSoundServerIsAway)
{
    if (! hasDevice() || ! testsupport::usesThePrivateSoundServer())
        GTEST_SKIP() << "needs the private sound server of scripts/with-desktop";

    load (testsupport::makeSineFile ("away.wav", 30.0));

    for (const auto pausing : { false, true })
    {
        SCOPED_TRACE (pausing ? "Pause" : "Stop");
        panel.togglePlayback();
        ASSERT_TRUE (runUntil ([this] { return panel.transport->getCurrentPosition() > 1.0; }, 5000));

        ASSERT_EQ (testsupport::soundServer ("--stop"), 0);
        ASSERT_TRUE (runUntil ([this] { return ! outputConnected(); }, 2000));
        const auto stalledAt = panel.transport->getCurrentPosition();

        const auto before = juce::Time::getMillisecondCounterHiRes();
        pausing ? panel.pausePlayback() : panel.stopPlayback();
        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - before, 100.0);

        EXPECT_FALSE (panel.isPlaying);
        EXPECT_FALSE (panel.transport->isPlaying());
        const auto kept = panel.transport->getCurrentPosition();

        if (pausing)
            EXPECT_NEAR (kept, stalledAt, 0.5);
        else
            EXPECT_EQ (kept, 0.0);

        ASSERT_EQ (testsupport::soundServer ({}), 0);
        ASSERT_TRUE (runUntil ([this] { return outputConnected(); }, 3000));
        panel.togglePlayback();
        ASSERT_TRUE (runUntil ([&] { return panel.transport->getCurrentPosition() > kept + 0.3; }, 3000))
            << "it did not play on once the server was back";
        EXPECT_LT (panel.transport->getCurrentPosition(), kept + 1.5);
        panel.stopPlayback();
    }
}
