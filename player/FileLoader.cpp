#include "player/FileLoader.h"
#include "formats/CheckedAudioFormatReader.h"
#include "formats/TagText.h"

FileLoader::FileLoader (PlaybackParts partsToLoad, ChainBuilder& builder, TransportStates& states, OutputRest& rest, Steps stepsAround)
    : parts (partsToLoad),
      chainBuilder (builder),
      transportStates (states),
      outputRest (rest),
      steps (std::move (stepsAround))
{
    // The silence fed after a failed load moves the displays, whose ticks may have settled.
    silenceFeeder.onFed = [this] { steps.displaysMoved(); };
}

bool FileLoader::loadFile (const std::optional<FileName>& name)
{
    // A chosen file stops what plays before it is known whether it can be played.
    const auto hadFile = unloadFile();
    auto prepared = name.has_value() ? prepareFile (*name) : PreparedFile {};

    // The reader of the file that played goes once another file has been opened in its place.
    if (prepared.file != nullptr)
        parts.reader = nullptr;

    if (prepared.reader == nullptr)
    {
        refuseFile (hadFile);
        return false;
    }

    installFile (std::move (prepared));
    return true;
}

bool FileLoader::loadIfPlayable (const FileName& name)
{
    auto prepared = prepareFile (name);

    if (prepared.reader == nullptr)
        return false;

    unloadFile();
    installFile (std::move (prepared));
    return true;
}

FileLoader::PreparedFile FileLoader::prepareFile (const FileName& name)
{
    PreparedFile prepared;

    // Opened once, by the name: the decoder and the waveform read this descriptor, so nothing
    // put in the file's place later (a FIFO, another file) is read or can block.
    prepared.file = OpenedFile::open (name);

    if (prepared.file == nullptr)
        return prepared;

    std::unique_ptr<juce::AudioFormatReader> opened (parts.formatManager.createReaderFor (prepared.file->createInputStream()));

    // A file with no frames has nothing to play or show.
    if (opened == nullptr || opened->lengthInSamples <= 0)
        return prepared;

    // Random bytes can pass for MP3 and decode to values far beyond full scale: refuse them.
    if (auto* checked = dynamic_cast<CheckedAudioFormatReader*> (opened.get()))
        if (! checked->startsWithPlausibleAudio (3.0))
            return prepared;

    prepared.reader = std::move (opened);
    return prepared;
}

bool FileLoader::unloadFile()
{
    outputRest.wakeReadAhead(); // the new file is read ahead at once
    transportStates.stop();
    parts.sourcePlayer.setSource (nullptr);
    parts.chain->inputSource = nullptr; // the chain stays on show after a failed load; its transport goes now
    steps.letGoOfTransport();
    chainBuilder.dropTransport();
    parts.readerSource = nullptr;

    const auto hadFile = loadedFile != nullptr;
    loadedFile = nullptr;
    return hadFile;
}

void FileLoader::refuseFile (bool hadFile)
{
    if (hadFile)
        steps.changed();

    // A file that cannot be played leaves the chain on show with nothing to play: it is fed
    // silence, as a device would feed it, so that its displays fall as on any silence.
    auto& chain = parts.chain;
    auto& sourcePlayer = parts.sourcePlayer;

    if (auto* device = parts.deviceManager.getCurrentAudioDevice())
        silenceFeeder.start (*chain, device->getCurrentSampleRate(), device->getCurrentBufferSizeSamples(),
                             [&chain, &sourcePlayer, fed = chain.get()] { return chain.get() == fed && sourcePlayer.getCurrentSource() == nullptr; });
}

void FileLoader::installFile (PreparedFile prepared)
{
    parts.reader = std::move (prepared.reader);
    parts.readerSource = std::make_unique<juce::AudioFormatReaderSource> (parts.reader.get(), false);
    steps.rebuild();
    loadedFile = std::move (prepared.file);
    ++loadCount;

    if (auto* output = outputRest.getOutputDevice())
        output->setMediaName (getTitle());

    steps.changed();
}

juce::String FileLoader::getTag (const char* key) const
{
    if (loadedFile == nullptr || parts.reader == nullptr)
        return {};

    return parts.reader->metadataValues.getValue (key, {}).trim();
}

juce::String FileLoader::getTitle() const
{
    if (loadedFile == nullptr)
        return {};

    if (const auto tag = getTag (juce::OggVorbisAudioFormat::id3title); tag.isNotEmpty())
        return TagText::fromUtf8 (tag.toRawUTF8(), tag.getNumBytesAsUTF8());

    return juce::String::fromUTF8 (loadedFile->getName().displayBaseName().c_str());
}
