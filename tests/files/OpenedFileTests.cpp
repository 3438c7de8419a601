#include "files/OpenedFile.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

namespace
{
    juce::File scratch (const juce::String& name)
    {
        auto dir = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("ardavel-opened-file");
        dir.createDirectory();
        auto file = dir.getChildFile (name);
        file.deleteRecursively();
        return file;
    }

    FileName nameOf (const juce::File& file)
    {
        return *FileName::fromBytes (file.getFullPathName().toStdString());
    }

    std::string readAll (juce::InputStream& stream)
    {
        juce::MemoryBlock block;
        stream.readIntoMemoryBlock (block);
        return block.toString().toStdString();
    }

    bool exchange (const juce::File& a, const juce::File& b)
    {
        return ::renameat2 (AT_FDCWD, a.getFullPathName().toRawUTF8(), AT_FDCWD, b.getFullPathName().toRawUTF8(), RENAME_EXCHANGE) == 0;
    }
}

// Only a regular file opens, and nothing that is not one blocks the open.
TEST (OpenedFile, OnlyARegularFileOpens)
{
    const auto regular = scratch ("regular.wav");
    ASSERT_TRUE (regular.replaceWithText ("RIFF"));
    const auto fifo = scratch ("fifo.wav");
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto folder = scratch ("folder.wav");
    ASSERT_TRUE (folder.createDirectory());

    EXPECT_NE (OpenedFile::open (nameOf (regular)), nullptr);

    for (const auto* refused : { "fifo.wav", "folder.wav", "missing.wav", "regular.wav/" })
    {
        SCOPED_TRACE (refused);
        const auto name = *FileName::fromBytes (scratch ("x").getParentDirectory().getFullPathName().toStdString() + "/" + refused);
        EXPECT_EQ (OpenedFile::open (name), nullptr);
    }

    for (const auto* device : { "/dev/zero", "/dev/null", "/dev/tty", "/proc/self" })
        EXPECT_EQ (OpenedFile::open (*FileName::fromBytes (device)), nullptr) << device;
}

// What was opened is read, whatever is put under its name afterwards: a FIFO swapped in blocks
// no read, and the contents are those of the file opened.
TEST (OpenedFile, ItsReadersReadTheFileOpenedNotTheName)
{
    const auto file = scratch ("swapped.wav");
    ASSERT_TRUE (file.replaceWithText ("the file's own bytes"));
    const auto fifo = scratch ("swapped.fifo");
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);

    const auto opened = OpenedFile::open (nameOf (file));
    ASSERT_NE (opened, nullptr);
    ASSERT_TRUE (exchange (file, fifo)); // the name now leads to the FIFO

    EXPECT_EQ (readAll (*opened->createInputStream()), "the file's own bytes");
    auto source = opened->createInputSource();
    EXPECT_EQ (readAll (*std::unique_ptr<juce::InputStream> (source->createInputStream())), "the file's own bytes");
    EXPECT_EQ (source->createInputStreamFor ("other.wav"), nullptr);

    // And the name, opened again, is refused at once rather than waiting for a writer.
    EXPECT_EQ (OpenedFile::open (nameOf (file)), nullptr);
}

// The swap raced against opening, many times: an open either gets the file or refuses, never blocks.
TEST (OpenedFile, AFifoSwappedInWhileOpeningIsRefusedNotWaitedFor)
{
    const auto file = scratch ("raced.wav");
    ASSERT_TRUE (file.replaceWithText ("bytes"));
    const auto fifo = scratch ("raced.fifo");
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);

    std::atomic<bool> done { false };
    std::thread swapper ([&] {
        while (! done)
            exchange (file, fifo);
    });

    int opened = 0, refused = 0;

    for (int i = 0; i < 2000; ++i)
    {
        if (const auto f = OpenedFile::open (nameOf (file)))
        {
            EXPECT_EQ (readAll (*f->createInputStream()), "bytes");
            ++opened;
        }
        else
        {
            ++refused;
        }
    }

    done = true;
    swapper.join();
    EXPECT_EQ (opened + refused, 2000);
}

// Two streams of one file read it each at its own place, on two threads.
TEST (OpenedFile, ItsStreamsReadAtTheirOwnPlaces)
{
    const auto file = scratch ("streams.raw");
    juce::MemoryBlock bytes (1 << 20);

    for (size_t i = 0; i < bytes.getSize(); ++i)
        bytes[i] = (char) (i * 7 + (i >> 8));

    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
    const auto opened = OpenedFile::open (nameOf (file));
    ASSERT_NE (opened, nullptr);
    EXPECT_EQ (opened->getSize(), (juce::int64) bytes.getSize());

    const auto check = [&] (juce::int64 from) {
        auto stream = opened->createInputStream();
        EXPECT_TRUE (stream->setPosition (from));
        char chunk[4096];

        for (auto at = from; at < (juce::int64) bytes.getSize(); at += (juce::int64) sizeof (chunk))
        {
            const auto got = stream->read (chunk, (int) sizeof (chunk));
            EXPECT_EQ (got, (int) juce::jmin ((juce::int64) sizeof (chunk), (juce::int64) bytes.getSize() - at));
            EXPECT_EQ (std::memcmp (chunk, static_cast<const char*> (bytes.getData()) + at, (size_t) got), 0);
        }

        EXPECT_TRUE (stream->isExhausted());
        EXPECT_EQ (stream->read (chunk, 1), 0);
    };

    std::thread other ([&] { check (12345); });
    check (0);
    other.join();
}

// The version changes when the file is written over, and not when it is opened again.
TEST (OpenedFile, ItsVersionIsTheFileAsItWas)
{
    const auto file = scratch ("version.wav");
    ASSERT_TRUE (file.replaceWithText ("one"));
    const auto first = OpenedFile::open (nameOf (file))->versionHash();
    EXPECT_EQ (OpenedFile::open (nameOf (file))->versionHash(), first);

    ASSERT_TRUE (file.replaceWithText ("two, longer"));
    EXPECT_NE (OpenedFile::open (nameOf (file))->versionHash(), first);
}
