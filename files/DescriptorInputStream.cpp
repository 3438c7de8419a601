#include "files/DescriptorInputStream.h"

#include <cerrno>
#include <unistd.h>

DescriptorInputStream::Descriptor::~Descriptor()
{
    ::close (fd);
}

DescriptorInputStream::DescriptorInputStream (SharedDescriptor descriptorToRead, juce::int64 totalLength)
    : descriptor (std::move (descriptorToRead)),
      length (totalLength)
{
}

DescriptorInputStream::~DescriptorInputStream() = default;

int DescriptorInputStream::read (void* destBuffer, int maxBytesToRead)
{
    if (maxBytesToRead <= 0 || destBuffer == nullptr)
        return 0;

    auto* dest = static_cast<char*> (destBuffer);
    int total = 0;

    // The length is the one the file had when it was opened: a file that has grown since is read
    // no further, and one cut short ends where its bytes end.
    while (total < maxBytesToRead && position < length)
    {
        const auto wanted = (size_t) juce::jmin ((juce::int64) (maxBytesToRead - total), length - position);
        const auto got = ::pread (descriptor->fd, dest + total, wanted, (off_t) position);

        if (got < 0 && errno == EINTR)
            continue;

        if (got <= 0)
            break;

        total += (int) got;
        position += got;
    }

    return total;
}

bool DescriptorInputStream::setPosition (juce::int64 newPosition)
{
    position = juce::jlimit ((juce::int64) 0, length, newPosition);
    return true;
}
