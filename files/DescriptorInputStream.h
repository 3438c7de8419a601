#pragma once

#include <juce_core/juce_core.h>

#include <memory>

/** A juce::InputStream on a regular file's open descriptor, read with pread() at its own
    position: any number of them, on any threads, read one descriptor without sharing an
    offset. Holds the descriptor open as long as it lives. */
class DescriptorInputStream : public juce::InputStream
{
public:
    /** An open descriptor, closed when the last of those sharing it goes. */
    struct Descriptor
    {
        explicit Descriptor (int openDescriptor) noexcept : fd (openDescriptor) {}
        ~Descriptor();

        const int fd;

        JUCE_DECLARE_NON_COPYABLE (Descriptor)
    };

    using SharedDescriptor = std::shared_ptr<const Descriptor>;

    DescriptorInputStream (SharedDescriptor descriptor, juce::int64 length);
    ~DescriptorInputStream() override;

    juce::int64 getTotalLength() override { return length; }
    bool isExhausted() override { return position >= length; }
    int read (void* destBuffer, int maxBytesToRead) override;
    juce::int64 getPosition() override { return position; }
    bool setPosition (juce::int64 newPosition) override;

private:
    SharedDescriptor descriptor;
    const juce::int64 length;
    juce::int64 position = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DescriptorInputStream)
};
