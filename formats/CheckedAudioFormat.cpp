/*
 * Puts a check in front of a wrapped format's decoder and a wrapper behind it. Opening a stream
 * runs the check, if there is one, rewinds, lets the inner format make its reader, then hands that
 * reader on together with the check's findings. Questions about rates, depths and channels go
 * straight to the inner format.
 */
#include "formats/CheckedAudioFormat.h"
#include "formats/CheckedAudioFormatReader.h"
#include "formats/FlacAudioFormat.h"
#include "formats/Mpg123AudioFormat.h"
#include "formats/PcmHeaderCheck.h"

// The base class reads the name and extensions before the pointer is moved into inner, so
// formatToWrap must not be null.
CheckedAudioFormat::CheckedAudioFormat (std::unique_ptr<juce::AudioFormat> formatToWrap, StreamCheck checkToRun)
    : AudioFormat (formatToWrap->getFormatName(), formatToWrap->getFileExtensions()),
      inner (std::move (formatToWrap)),
      check (std::move (checkToRun))
{
}

CheckedAudioFormat::~CheckedAudioFormat() = default;

void CheckedAudioFormat::registerBasicFormats (juce::AudioFormatManager& manager)
{
    using Container = PcmHeaderCheck::Container;

    manager.registerFormat (new CheckedAudioFormat (std::make_unique<juce::WavAudioFormat>(), PcmHeaderCheck::check (Container::wav)), true);
    manager.registerFormat (new CheckedAudioFormat (std::make_unique<juce::AiffAudioFormat>(), PcmHeaderCheck::check (Container::aiff)), false);
    manager.registerFormat (new CheckedAudioFormat (std::make_unique<FlacAudioFormat>(), FlacAudioFormat::checkStream), false);
    manager.registerFormat (new CheckedAudioFormat (std::make_unique<juce::OggVorbisAudioFormat>()), false);
    manager.registerFormat (new CheckedAudioFormat (std::make_unique<Mpg123AudioFormat>()), false);
}

juce::AudioFormatReader* CheckedAudioFormat::createReaderFor (juce::InputStream* sourceStream, bool deleteStreamIfOpeningFails)
{
    if (sourceStream == nullptr)
        return nullptr;

    // Without a check, as for Ogg-Vorbis and MP3, the defaults stand: the stream may open and its
    // frame count is unknown.
    StreamVerdict verdict;

    if (check != nullptr)
    {
        const auto position = sourceStream->getPosition();
        verdict = check (*sourceStream);
        // The check moves the stream, while the decoder must start where the caller left it.
        sourceStream->setPosition (position);
    }

    if (! verdict.canOpen)
    {
        if (deleteStreamIfOpeningFails)
            std::unique_ptr<juce::InputStream> discarded (sourceStream);

        return nullptr;
    }

    std::unique_ptr<juce::AudioFormatReader> reader (inner->createReaderFor (sourceStream, deleteStreamIfOpeningFails));

    // The inner format has already applied the delete flag to the stream, so deleting it here
    // would free it twice.
    if (reader == nullptr)
        return nullptr;

    // If the decoder declares 1000 frames and the check found 600, the reader reports 600; with -1
    // it keeps 1000.
    return new CheckedAudioFormatReader (std::move (reader), verdict.framesPresent, verdict.pcm);
}

juce::Array<int> CheckedAudioFormat::getPossibleSampleRates() { return inner->getPossibleSampleRates(); }
juce::Array<int> CheckedAudioFormat::getPossibleBitDepths() { return inner->getPossibleBitDepths(); }
bool CheckedAudioFormat::canDoStereo() { return inner->canDoStereo(); }
bool CheckedAudioFormat::canDoMono() { return inner->canDoMono(); }
bool CheckedAudioFormat::isCompressed() { return inner->isCompressed(); }
juce::StringArray CheckedAudioFormat::getQualityOptions() { return inner->getQualityOptions(); }

juce::AudioFormatWriter* CheckedAudioFormat::createWriterFor (juce::OutputStream*, double, unsigned int, int,
                                                              const juce::StringPairArray&, int)
{
    return nullptr;
}
