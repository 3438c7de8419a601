#include "formats/CheckedAudioFormat.h"
#include "player/AudioThumbnailComponent.h"
#include "player/SoleClientRest.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <tuple>

namespace
{
    constexpr int viewWidth = 360;
    constexpr int viewHeight = 60;

    const juce::Colour black (0xff000000);
    const juce::Colour lightGrey (0xffd3d3d3);
    const juce::Colour darkOrange (0xffff8c00);
    const juce::Colour darkGrey (0xff555555);

    ::testing::AssertionResult pixelIs (const juce::Image& image, int x, int y, juce::Colour expected)
    {
        const auto actual = image.getPixelAt (x, y);

        if (actual.getARGB() == expected.getARGB())
            return ::testing::AssertionSuccess();

        return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is "
                                             << actual.toDisplayString (true) << ", expected "
                                             << expected.toDisplayString (true);
    }

    int columnsOfColour (const juce::Image& image, int y, juce::Colour colour)
    {
        int count = 0;

        for (int x = 0; x < image.getWidth(); ++x)
            count += image.getPixelAt (x, y) == colour ? 1 : 0;

        return count;
    }

    /** Runs the message loop until the condition holds, giving up after about ten seconds. */
    bool dispatchUntil (std::function<bool()> condition)
    {
        for (int i = 0; i < 500 && ! condition(); ++i)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (20);

        return condition();
    }

    juce::MouseEvent mouseEventAt (juce::Component& c, int x, bool dragged)
    {
        const juce::Point<float> position ((float) x, 30.0f);
        const auto now = juce::Time::getCurrentTime();

        return { juce::Desktop::getInstance().getMainMouseSource(), position, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier), juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &c, &c, now, { 180.0f, 30.0f }, now, 1, dragged };
    }

    struct ChangeCounter : public juce::ChangeListener
    {
        void changeListenerCallback (juce::ChangeBroadcaster*) override { ++changes; }
        int changes = 0;
    };

    struct ThumbnailFixture : public ::testing::Test
    {
        ThumbnailFixture()
        {
            formatManager.registerBasicFormats();
            folder.createDirectory();
            view->setSize (viewWidth, viewHeight);
        }

        ~ThumbnailFixture() override
        {
            transport.setSource (nullptr);
            view.reset();
            folder.deleteRecursively();
        }

        /** A 16-bit WAV: a 1000 Hz sine at 0.8 on the left and 0.4 on the right, so every
            thumbnail column (about 125 samples) spans whole periods; mono has the left only. */
        juce::File writeWav (const juce::String& name, int numSamples, int numChannels = 2)
        {
            auto file = folder.getChildFile (name);
            juce::AudioBuffer<float> buffer (numChannels, numSamples);

            for (int i = 0; i < numSamples; ++i)
            {
                const auto s = (float) std::sin (juce::MathConstants<double>::twoPi * 1000.0 * i / 44100.0);
                buffer.setSample (0, i, 0.8f * s);

                if (numChannels > 1)
                    buffer.setSample (1, i, 0.4f * s);
            }

            return testsupport::writeWav (file, buffer, 44100.0, 16);
        }

        void showFile (const juce::File& file, double expectedLength)
        {
            view->setFileURL (juce::URL (file));
            ASSERT_TRUE (dispatchUntil ([&] { return view->thumbnail.isFullyLoaded()
                                                     && view->thumbnail.getTotalLength() == expectedLength; }));
        }

        void openTransport (const juce::File& file)
        {
            readerSource = std::make_unique<juce::AudioFormatReaderSource> (formatManager.createReaderFor (file), true);
            transport.setSource (readerSource.get(), 0, nullptr, 44100.0);
            transport.prepareToPlay (512, 44100.0);
        }

        /** Shows a one-second file and follows a transport on it, placed at `seconds`. */
        void followOneSecondFile (double seconds)
        {
            const auto file = writeWav ("tone.wav", 44100);
            showFile (file, 1.0);
            openTransport (file);
            transport.setPosition (seconds);
            view->setTransportSource (&transport);
        }

        juce::Image snapshot() { return view->createComponentSnapshot (view->getLocalBounds()); }

        juce::AudioDeviceManager deviceManager;
        juce::AudioFormatManager formatManager;
        juce::File folder { juce::File::getSpecialLocation (juce::File::tempDirectory)
                                .getNonexistentChildFile ("ardavel-thumbnail-test", {}, false) };
        std::unique_ptr<AudioThumbnailComponent> view = std::make_unique<AudioThumbnailComponent> (deviceManager, formatManager, OutputClock::instance());
        std::unique_ptr<juce::AudioFormatReaderSource> readerSource;
        juce::AudioTransportSource transport;
    };

    void expectBorder (const juce::Image& image)
    {
        for (auto [x, y] : { std::pair { 0, 0 }, { viewWidth - 1, 0 }, { 0, viewHeight - 1 }, { viewWidth - 1, viewHeight - 1 }, { viewWidth / 2, 0 }, { viewWidth / 2, viewHeight - 1 }, { 0, viewHeight / 2 }, { viewWidth - 1, viewHeight / 2 } })
            EXPECT_TRUE (pixelIs (image, x, y, darkGrey));
    }
}

TEST_F (ThumbnailFixture, ShowsThePlaceholderBeforeAnyFile)
{
    const auto image = snapshot();
    ASSERT_EQ (image.getWidth(), viewWidth);

    expectBorder (image);

    for (auto [x, y] : { std::pair { 1, 1 }, { 5, 5 }, { viewWidth - 2, viewHeight - 2 }, { 10, viewHeight / 2 } })
        EXPECT_TRUE (pixelIs (image, x, y, black));

    // Two lines of grey text, centred: grey pixels above and below the middle, none at the sides.
    int upper = 0, lower = 0, outside = 0;

    for (int y = 1; y < viewHeight - 1; ++y)
        for (int x = 1; x < viewWidth - 1; ++x)
        {
            const auto c = image.getPixelAt (x, y);
            const bool grey = c.getRed() == c.getGreen() && c.getGreen() == c.getBlue() && c.getRed() > 0x60;

            if (! grey)
                continue;

            if (x < 60 || x > viewWidth - 60)
                ++outside;
            else if (y < viewHeight / 2)
                ++upper;
            else
                ++lower;
        }

    EXPECT_GT (upper, 50);
    EXPECT_GT (lower, 50);
    EXPECT_EQ (outside, 0);
    EXPECT_EQ (columnsOfColour (image, viewHeight / 2, darkOrange), 0);
}

TEST_F (ThumbnailFixture, DrawsTheWaveformInsideTheMarginWithThePlayHead)
{
    followOneSecondFile (0.25);

    for (double seconds : { 0.25, 0.5, 0.0 })
    {
        SCOPED_TRACE ("at " + juce::String (seconds) + " s");
        transport.setPosition (seconds);
        const auto column = (int) (viewWidth * seconds);

        // The play-head spans the full height; at column 0 the border covers it.
        ASSERT_TRUE (dispatchUntil ([&] { return column == 0 ? columnsOfColour (snapshot(), 30, darkOrange) == 0
                                                             : snapshot().getPixelAt (column, 30) == darkOrange; }));
        const auto image = snapshot();

        expectBorder (image);
        EXPECT_EQ (columnsOfColour (image, 30, darkOrange), column == 0 ? 0 : 1);

        if (column > 0)
        {
            for (int y : { 1, 2, 16, 43, viewHeight - 2 })
                EXPECT_TRUE (pixelIs (image, column, y, darkOrange));
        }

        for (int x = 3; x < viewWidth - 3; ++x)
        {
            if (x == column)
                continue;

            // Left channel in the upper row (centre y 16.5, about 11 px each way), right
            // channel at half that in the lower row (centre 43.5).
            ASSERT_TRUE (pixelIs (image, x, 16, lightGrey));
            ASSERT_TRUE (pixelIs (image, x, 43, lightGrey));
            ASSERT_TRUE (pixelIs (image, x, 4, black));
            ASSERT_TRUE (pixelIs (image, x, 34, black));
            ASSERT_TRUE (pixelIs (image, x, 53, black));

            // The 3-pixel margin stays black.
            ASSERT_TRUE (pixelIs (image, x, 1, black));
            ASSERT_TRUE (pixelIs (image, x, 2, black));
            ASSERT_TRUE (pixelIs (image, x, viewHeight - 3, black));
        }

        for (int y = 1; y < viewHeight - 1; ++y)
            for (int x : { 1, 2, viewWidth - 3, viewWidth - 2 })
                ASSERT_TRUE (pixelIs (image, x, y, black));
    }
}

TEST_F (ThumbnailFixture, DraggingSeeksAndAPlainClickDoesNot)
{
    followOneSecondFile (0.0);

    for (int x : { 180, -20, 0, 90, 359, 400 })
    {
        SCOPED_TRACE ("x " + juce::String (x));
        transport.setPosition (0.6);
        view->mouseDrag (mouseEventAt (*view, x, true));
        EXPECT_NEAR (transport.getCurrentPosition(), std::max (0, x) / 360.0, 1.0 / 44100.0);
    }

    transport.setPosition (0.6);
    view->mouseDown (mouseEventAt (*view, 90, false));
    view->mouseUp (mouseEventAt (*view, 90, false));
    EXPECT_NEAR (transport.getCurrentPosition(), 0.6, 1.0 / 44100.0);

    // Without a transport a drag does nothing, even to the one it followed before.
    view->setTransportSource (nullptr);
    view->mouseDrag (mouseEventAt (*view, 90, true));
    EXPECT_NEAR (transport.getCurrentPosition(), 0.6, 1.0 / 44100.0);
}

// The scan's thread holds the thumbnail's lock while it stores a finished thumbnail (a copy of all
// its levels): a drag meanwhile waits for it without holding the audio callback's lock, so the
// audio thread never waits behind the scan.
TEST_F (ThumbnailFixture, ADragWaitingForTheThumbnailLeavesTheAudioCallbackFree)
{
    followOneSecondFile (0.0);

    // Keeps the thumbnail's lock, as a store does, from its first byte until released.
    struct HeldStream : public juce::OutputStream
    {
        bool write (const void*, size_t) override
        {
            writing.signal();
            release.wait();
            return true;
        }

        void flush() override {}
        bool setPosition (juce::int64) override { return false; }
        juce::int64 getPosition() override { return 0; }

        juce::WaitableEvent writing { true }, release { true };
    };

    HeldStream stream;
    std::thread store ([&] { view->thumbnail.saveTo (stream); });
    ASSERT_TRUE (stream.writing.wait (5000));

    juce::WaitableEvent dragging { true };
    std::atomic<bool> callbackLockTaken { false };

    // While the drag waits, the audio thread must be able to take its lock, as each callback does.
    std::thread audio ([&] {
        dragging.wait();

        for (int i = 0; i < 200 && ! callbackLockTaken; ++i)
        {
            if (deviceManager.getAudioCallbackLock().tryEnter())
                deviceManager.getAudioCallbackLock().exit();
            else
                callbackLockTaken = true;

            juce::Thread::sleep (1);
        }

        stream.release.signal();
    });

    dragging.signal();
    view->mouseDrag (mouseEventAt (*view, 180, true));
    audio.join();
    store.join();

    EXPECT_FALSE (callbackLockTaken) << "the drag held the audio callback's lock while it waited for the thumbnail";
    EXPECT_NEAR (transport.getCurrentPosition(), 0.5, 1.0 / 44100.0);
}

TEST_F (ThumbnailFixture, DetachingTheTransportFreezesThePlayHeadAtTheLeft)
{
    followOneSecondFile (0.5);
    ASSERT_TRUE (dispatchUntil ([&] { return snapshot().getPixelAt (180, 30) == darkOrange; }));

    view->setTransportSource (nullptr);
    ASSERT_TRUE (dispatchUntil ([&] { return columnsOfColour (snapshot(), 30, darkOrange) == 0; }));

    // The waveform stays and the play-head no longer follows.
    transport.setPosition (0.75);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (200);
    const auto image = snapshot();
    EXPECT_EQ (columnsOfColour (image, 30, darkOrange), 0);
    EXPECT_TRUE (pixelIs (image, 100, 16, lightGrey));
}

TEST_F (ThumbnailFixture, ResetDeliveredAfterTheViewIsGoneDoesNothing)
{
    const auto file = writeWav ("tone.wav", 44100);
    openTransport (file);

    for (auto* source : { &transport, static_cast<juce::AudioTransportSource*> (nullptr) })
    {
        auto doomed = std::make_unique<AudioThumbnailComponent> (deviceManager, formatManager, OutputClock::instance());
        doomed->setFileURL (juce::URL (file));
        doomed->setTransportSource (source);
        doomed.reset();

        juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
    }

    // The surviving view still gets its own reset.
    transport.setPosition (0.5);
    showFile (file, 1.0);
    view->setTransportSource (&transport);
    EXPECT_TRUE (dispatchUntil ([&] { return snapshot().getPixelAt (180, 30) == darkOrange; }));
}

TEST_F (ThumbnailFixture, SettingTheSameFileAgainDoesNotRescan)
{
    const auto first = writeWav ("one-second.wav", 44100);
    const auto second = writeWav ("two-seconds.wav", 88200);
    showFile (first, 1.0);

    ChangeCounter counter;
    view->thumbnail.addChangeListener (&counter);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
    counter.changes = 0;

    view->setFileURL (juce::URL (first));
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
    EXPECT_EQ (counter.changes, 0);
    EXPECT_EQ (view->thumbnail.getTotalLength(), 1.0);

    // A different file does clear and scan.
    showFile (second, 2.0);
    EXPECT_GT (counter.changes, 0);

    view->thumbnail.removeChangeListener (&counter);
}

TEST_F (ThumbnailFixture, AFileChangedOnDiskIsScannedAgain)
{
    // One second of stereo, then rewritten in place under the same name.
    struct Case
    {
        const char* what;
        int numSamples, numChannels, secondsLater;
        double newLength;
    };

    const Case cases[] = {
        { "another size, the same modification time", 22050, 2, 0, 0.5 },
        { "the same size (mono, twice as long), a later modification time", 88200, 1, 10, 2.0 },
    };

    const juce::Time before (2024, 0, 1, 12, 0);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto file = writeWav ("changing-" + juce::String (c.numChannels) + ".wav", 44100);
        ASSERT_TRUE (file.setLastModificationTime (before));
        showFile (file, 1.0);

        const auto replacement = writeWav ("replacement-" + juce::String (c.numChannels) + ".wav", c.numSamples, c.numChannels);

        if (c.secondsLater != 0)
        {
            ASSERT_EQ (replacement.getSize(), file.getSize());
        }

        testsupport::overwriteInPlace (file, replacement, before + juce::RelativeTime::seconds (c.secondsLater));
        showFile (file, c.newLength);
        EXPECT_EQ (view->thumbnail.getNumChannels(), c.numChannels);
    }
}

TEST_F (ThumbnailFixture, AFileShownAgainComesFromTheCacheWhichHoldsNoCopyOfTheOneShown)
{
    const auto first = writeWav ("first.wav", 44100);
    const auto second = writeWav ("second.wav", 88200, 1);
    const auto hashOf = [] (const juce::File& file) { return OpenedFile::open (*FileName::fromBytes (file.getFullPathName().toStdString()))->versionHash(); };

    // Whether the cache holds a complete thumbnail of the given length under the file's hash.
    const auto cacheHolds = [&] (const juce::File& file, double length) {
        juce::AudioThumbnailCache scratchCache (1);
        juce::AudioThumbnail scratch (128, formatManager, scratchCache);
        return view->getThumbnailCache().loadThumb (scratch, hashOf (file)) && scratch.isFullyLoaded()
               && scratch.getTotalLength() == length;
    };

    showFile (first, 1.0);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (200); // the scan has stored what it found
    EXPECT_FALSE (cacheHolds (first, 1.0));

    showFile (second, 2.0);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (200);
    EXPECT_TRUE (cacheHolds (first, 1.0));
    EXPECT_FALSE (cacheHolds (second, 2.0));

    // Back to the first: complete at once, with no scan, and now the second is the one kept.
    view->setFileURL (juce::URL (first));
    EXPECT_TRUE (view->thumbnail.isFullyLoaded());
    EXPECT_EQ (view->thumbnail.getTotalLength(), 1.0);
    EXPECT_EQ (view->thumbnail.getNumChannels(), 2);
    EXPECT_FALSE (cacheHolds (first, 1.0));
    EXPECT_TRUE (cacheHolds (second, 2.0));

    // And it draws as the scan had drawn it.
    EXPECT_TRUE (pixelIs (snapshot(), 100, 16, lightGrey));
    EXPECT_TRUE (pixelIs (snapshot(), 100, 43, lightGrey));
}

TEST (ThumbnailScan, DoesNotPauseBetweenBlocks)
{
    // 600 of the thumbnail's 32768-frame blocks of 8-bit mono: a few milliseconds of work. The
    // framework's thread used to sleep 1 ms after each block, 600 ms in all.
    constexpr int frames = 600 * 32768;
    juce::MemoryOutputStream wav;
    wav.write ("RIFF", 4);
    wav.writeInt (36 + frames);
    wav.write ("WAVEfmt ", 8);
    wav.writeInt (16);
    wav.writeShort (1);
    wav.writeShort (1);
    wav.writeInt (44100);
    wav.writeInt (44100);
    wav.writeShort (1);
    wav.writeShort (8);
    wav.write ("data", 4);
    wav.writeInt (frames);

    for (int i = 0; i < frames; ++i)
        wav.writeByte ((char) (128 + (i % 200) - 100));

    const auto file = testsupport::writeBytes ("long-8-bit.wav", wav.getMemoryBlock());
    juce::AudioFormatManager manager;
    CheckedAudioFormat::registerBasicFormats (manager);
    juce::AudioThumbnailCache cache (5);
    juce::AudioThumbnail thumbnail (128, manager, cache);

    // The scanning thread's sleeps, counted rather than timed (a sanitizer's speed included).
    const auto scanThreadSwitches = [] { return testsupport::threadSleeps ("thumb cache"); };

    // The cache starts its thread as it is made; the thread names itself once it runs.
    auto switchesBefore = scanThreadSwitches();

    for (int i = 0; i < 1000 && switchesBefore < 0; ++i)
    {
        juce::Thread::sleep (5);
        switchesBefore = scanThreadSwitches();
    }

    ASSERT_GE (switchesBefore, 0) << "the thumbnail cache's thread is found";
    ASSERT_TRUE (thumbnail.setSource (new juce::FileInputSource (file)));

    const auto start = juce::Time::getMillisecondCounterHiRes();

    while (! thumbnail.isFullyLoaded() && juce::Time::getMillisecondCounterHiRes() - start < 60000.0)
        juce::Thread::sleep (1);

    const auto waits = scanThreadSwitches() - switchesBefore;
    ASSERT_TRUE (thumbnail.isFullyLoaded());
    EXPECT_LT (waits, 60) << "the scan slept between its 600 blocks";

    // The levels are the file's: a ramp from -100 to 99 around 128 in every group.
    float low = 0.0f, high = 0.0f;
    thumbnail.getApproximateMinMax (100.0, 101.0, 0, low, high);
    EXPECT_NEAR (low, -100.0f / 128.0f, 0.02f);
    EXPECT_NEAR (high, 99.0f / 128.0f, 0.02f);
    thumbnail.clear();
}

namespace
{
    /** The CRC FLAC puts in its frames (8 bits over the header, 16 over the frame): most
        significant bit first, starting from zero. The test's own, not the decoder's. */
    template <typename Crc>
    Crc flacCrc (const juce::uint8* bytes, size_t size, Crc polynomial)
    {
        constexpr int width = 8 * (int) sizeof (Crc);
        Crc crc = 0;

        for (size_t i = 0; i < size; ++i)
            for (int bit = 7; bit >= 0; --bit)
                crc = (Crc) ((((crc >> (width - 1)) ^ (bytes[i] >> bit)) & 1) != 0 ? (crc << 1) ^ polynomial : crc << 1);

        return crc;
    }

    /** A mono 16-bit FLAC at 8000 Hz of `frames` frames (a multiple of 4096): a square tone of one
        4096-frame block above zero and one below, at `quiet` before frame `change` and at `loud`
        from there. Each block is one constant value, which FLAC stores in 13 bytes or so, so the
        whole file is a few megabytes however many hours it holds, and decodes at memory speed. */
    juce::File writeLongSquareFlac (const juce::File& file, juce::int64 frames, juce::int64 change, int quiet, int loud)
    {
        constexpr int blockSize = 4096;
        constexpr juce::uint64 rate = 8000;
        file.deleteFile();
        juce::FileOutputStream out (file);

        // "fLaC", then the last (and only) metadata block: STREAMINFO, 34 bytes.
        out.write ("fLaC", 4);
        out.writeIntBigEndian ((int) ((0x80u << 24) | 34u));
        out.writeShortBigEndian ((short) blockSize);
        out.writeShortBigEndian ((short) blockSize);
        out.writeIntBigEndian (0); // smallest and largest frame in bytes (3 + 3): not known ...
        out.writeShortBigEndian (0);
        out.writeInt64BigEndian ((juce::int64) ((rate << 44) | ((juce::uint64) 15 << 36) | (juce::uint64) frames)); // mono, 16 bits
        const char md5[16] {};                                                                                      // ... and no signature of the samples
        out.write (md5, sizeof (md5));

        for (juce::int64 n = 0; n * blockSize < frames; ++n)
        {
            juce::uint8 frame[32];
            size_t size = 0;
            frame[size++] = 0xff;
            frame[size++] = 0xf8; // sync, fixed block size
            frame[size++] = 0xc4; // 4096 frames, 8 kHz
            frame[size++] = 0x08; // mono, 16 bits

            // The frame number, coded as UTF-8 codes a character.
            if (n < 0x80)
            {
                frame[size++] = (juce::uint8) n;
            }
            else
            {
                const int continuation = n < 0x800 ? 1 : (n < 0x10000 ? 2 : 3);
                frame[size++] = (juce::uint8) ((0xff00 >> (continuation + 1)) | (n >> (6 * continuation)));

                for (int k = continuation - 1; k >= 0; --k)
                    frame[size++] = (juce::uint8) (0x80 | ((n >> (6 * k)) & 0x3f));
            }

            frame[size] = flacCrc (frame, size, (juce::uint8) 0x07);
            ++size;

            const auto magnitude = n * blockSize < change ? quiet : loud;
            const auto value = (juce::int16) (n % 2 == 0 ? magnitude : -magnitude);
            frame[size++] = 0x00; // a constant subframe
            frame[size++] = (juce::uint8) ((juce::uint16) value >> 8);
            frame[size++] = (juce::uint8) ((juce::uint16) value & 0xff);

            const auto crc = flacCrc (frame, size, (juce::uint16) 0x8005);
            frame[size++] = (juce::uint8) (crc >> 8);
            frame[size++] = (juce::uint8) (crc & 0xff);
            out.write (frame, size);
        }

        out.flush();
        EXPECT_TRUE (out.getStatus().wasOk());
        return file;
    }
}

// The framework's thumbnail counts frames in int: a file longer than 2^31 frames (13.5 hours at
// 44.1 kHz; here 84 hours at 8 kHz) is shown whole, what lies past that frame at its own level.
TEST (ThumbnailLongFile, ShowsAFileLongerThanTwoToTheThirtyOneFramesWhole)
{
    constexpr juce::int64 limit = (juce::int64) 1 << 31;
    constexpr juce::int64 frames = limit + ((juce::int64) 1 << 28);
    constexpr double rate = 8000.0;
    constexpr double quiet = 0.125, loud = 0.25;
    const auto file = writeLongSquareFlac (testsupport::scratchDir().getChildFile ("night.flac"), frames, limit,
                                           (int) (quiet * 32768), (int) (loud * 32768));

    juce::AudioDeviceManager deviceManager;
    juce::AudioFormatManager formats;
    CheckedAudioFormat::registerBasicFormats (formats);
    AudioThumbnailComponent view (deviceManager, formats, OutputClock::instance());
    view.setSize (viewWidth, viewHeight);

    const auto seconds = (double) frames / rate;
    view.setFileURL (juce::URL (file));
    ASSERT_TRUE (testsupport::runUntil ([&] { return view.thumbnail.isFullyLoaded(); }, 300000));
    EXPECT_NEAR (view.thumbnail.getTotalLength(), seconds, 1.0 / rate);

    // The levels the thumbnail holds, in stretches of an hour, before and after frame 2^31.
    const auto changeSeconds = (double) limit / rate;

    for (auto [from, to, level] : { std::tuple { 0.0, 3600.0, quiet },
                                    { changeSeconds - 3600.0, changeSeconds - 10.0, quiet },
                                    { changeSeconds + 10.0, changeSeconds + 3600.0, loud },
                                    { seconds - 3600.0, seconds - 10.0, loud } })
    {
        SCOPED_TRACE ("from " + juce::String (from) + " s to " + juce::String (to) + " s");
        float low = 0.0f, high = 0.0f;
        view.thumbnail.getApproximateMinMax (from, to, 0, low, high);
        EXPECT_NEAR (low, -level, 0.01);
        EXPECT_NEAR (high, level, 0.01);
    }

    // The one channel fills the area inside the margin (y 3 to 57, centre 30): the quiet stretch
    // reaches 3.7 pixels each way from the centre, the loud one 7.1. Columns from 318 on hold
    // what lies past frame 2^31.
    const auto image = view.createComponentSnapshot (view.getLocalBounds());

    for (int x = 4; x < viewWidth - 4; ++x)
    {
        if (x > 310 && x < 325)
            continue;

        SCOPED_TRACE ("column " + juce::String (x));
        const auto isLoud = x >= 325;
        ASSERT_TRUE (pixelIs (image, x, 28, lightGrey));
        ASSERT_TRUE (pixelIs (image, x, 32, lightGrey));
        ASSERT_TRUE (pixelIs (image, x, 24, isLoud ? lightGrey : black));
        ASSERT_TRUE (pixelIs (image, x, 36, isLoud ? lightGrey : black));
        ASSERT_TRUE (pixelIs (image, x, 20, black));
        ASSERT_TRUE (pixelIs (image, x, 40, black));
    }
}

// The waveform cache's thread sleeps while no scan needs it (a TimeSliceThread with nothing to
// do still wakes every 500 ms), and a scan added meanwhile is run at once.
TEST (ThumbnailScan, TheCacheThreadSleepsWhileNoScanNeedsIt)
{
    juce::TimeSliceThread thread ("sole-rest-test");
    thread.startThread();

    // A thread that sleeps once and is never woken goes to sleep no further time.
    const auto switches = [] { return testsupport::threadSleeps ("sole-rest-test"); };

    struct OneScan : public juce::TimeSliceClient
    {
        int useTimeSlice() override
        {
            ++calls;
            return -1;
        }

        std::atomic<int> calls { 0 };
    };

    const auto sleepsOverASecond = [&] {
        juce::Thread::sleep (2 * SoleClientRest::lookAgainMs); // its turns before it rests
        const auto before = switches();
        juce::Thread::sleep (1200);
        return switches() - before;
    };

    {
        SoleClientRest rest (thread);

        // The thread names itself once it runs.
        for (int i = 0; i < 1000 && switches() < 0; ++i)
            juce::Thread::sleep (5);

        ASSERT_GE (switches(), 0) << "the thread is found";
        EXPECT_EQ (sleepsOverASecond(), 0) << "no wake-up with nothing to do";

        OneScan scan;
        thread.addTimeSliceClient (&scan);

        for (int i = 0; i < 400 && scan.calls.load() == 0; ++i)
            juce::Thread::sleep (5);

        EXPECT_EQ (scan.calls.load(), 1) << "a client added is run at once";
        EXPECT_EQ (sleepsOverASecond(), 0) << "and the thread rests again after it";
        thread.removeTimeSliceClient (&scan);
    }

    EXPECT_TRUE (thread.stopThread (2000));
}
