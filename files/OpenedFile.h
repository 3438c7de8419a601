#pragma once

#include "files/DescriptorInputStream.h"
#include "files/FileName.h"

/** A local file opened once, by its name, as a readable regular file: what reads it afterwards
    (the player's decoder, the waveform's scan, on whatever thread) reads this descriptor, so
    the name is never looked up again, and nothing swapped in under it since (a FIFO, another
    file) is read instead, or can block a read. */
class OpenedFile : public std::enable_shared_from_this<OpenedFile>
{
public:
    using Ptr = std::shared_ptr<const OpenedFile>;

    /** The file, or nullptr when the name does not lead to a regular file that can be read. */
    static Ptr open (const FileName& name);

    /** A stream of its own, from the start, on the same descriptor. */
    std::unique_ptr<juce::InputStream> createInputStream() const;

    /** What the waveform's thumbnail reads through; its hash is versionHash(). */
    std::unique_ptr<juce::InputSource> createInputSource() const;

    /** Which file this is, and as it was when opened (device, inode, size and modification
        time): a file written over under the same name is another version. */
    juce::int64 versionHash() const noexcept { return version; }

    const FileName& getName() const noexcept { return name; }
    juce::int64 getSize() const noexcept { return size; }

    OpenedFile (FileName name, DescriptorInputStream::SharedDescriptor descriptor, juce::int64 size, juce::int64 version);

private:
    FileName name;
    DescriptorInputStream::SharedDescriptor descriptor;
    juce::int64 size = 0;
    juce::int64 version = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OpenedFile)
};
