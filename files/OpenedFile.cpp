/*
 * Opens a name once and hands out streams and sources that read through the one descriptor. open()
 * judges the descriptor rather than the path, and takes size and hash from the same fstat(). A
 * stream shares the descriptor alone and may outlive the OpenedFile, while a source keeps the
 * whole object alive.
 */
#include "files/OpenedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
    struct OpenedFileSource : public juce::InputSource
    {
        explicit OpenedFileSource (OpenedFile::Ptr fileToRead) : file (std::move (fileToRead)) {}

        juce::InputStream* createInputStream() override { return file->createInputStream().release(); }

        // Only the file itself is here to read.
        juce::InputStream* createInputStreamFor (const juce::String&) override { return nullptr; }

        juce::int64 hashCode() const override { return file->versionHash(); }

        OpenedFile::Ptr file;
    };

    juce::int64 hashOf (const struct stat& status)
    {
        // Unsigned, so that the multiplication wraps on overflow, which would be undefined in a
        // signed type. Multiplying after each xor makes the order of the fields count.
        auto h = (juce::uint64) 14695981039346656037ull;

        for (const auto value : { (juce::uint64) status.st_dev, (juce::uint64) status.st_ino, (juce::uint64) status.st_size,
                                  (juce::uint64) status.st_mtim.tv_sec, (juce::uint64) status.st_mtim.tv_nsec })
            h = (h ^ value) * 1099511628211ull;

        return (juce::int64) h;
    }
}

OpenedFile::OpenedFile (FileName fileName, DescriptorInputStream::SharedDescriptor descriptorToRead, juce::int64 length, juce::int64 versionHash)
    : name (std::move (fileName)),
      descriptor (std::move (descriptorToRead)),
      size (length),
      version (versionHash)
{
}

OpenedFile::Ptr OpenedFile::open (const FileName& name)
{
    if (name.isEmpty())
        return nullptr;

    // Non-blocking, so that opening a FIFO or a device cannot wait for a writer; anything but a
    // regular file is then refused by what the descriptor itself says it is.
    const auto raw = ::open (name.bytes().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);

    if (raw < 0)
        return nullptr;

    // Owns the descriptor from here on, so the refusal below closes it without a call of its own.
    auto descriptor = std::make_shared<const DescriptorInputStream::Descriptor> (raw);

    struct stat status
    {
    };

    if (::fstat (raw, &status) != 0 || ! S_ISREG (status.st_mode))
        return nullptr;

    return std::make_shared<OpenedFile> (name, std::move (descriptor), (juce::int64) status.st_size, hashOf (status));
}

std::unique_ptr<juce::InputStream> OpenedFile::createInputStream() const
{
    return std::make_unique<DescriptorInputStream> (descriptor, size);
}

std::unique_ptr<juce::InputSource> OpenedFile::createInputSource() const
{
    // Needs an object held by a shared_ptr, as open() returns it; on any other, shared_from_this()
    // throws.
    return std::make_unique<OpenedFileSource> (shared_from_this());
}
