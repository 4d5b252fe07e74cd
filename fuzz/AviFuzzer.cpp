// Any bytes as a video to grow in place, through the reader that checks a
// video before frames are appended to it. A video it accepts must point at
// frames inside what it holds, and, when it can take more frames, growing it
// with a frame (settling first what a kill left undone, then extending its
// last segment or starting a new one) gives a settled video the reader
// accepts again, with the old frames where they were, the new frame after
// them and the new note. The same bytes go to the lookup of single frames
// through the indexes, which must stay inside them and, for a video the
// reader accepts, find each frame where the reader does.

#include "media/AviFrames.h"
#include "media/OdmlAvi.h"

#include <Poco/Exception.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sys/mman.h>
#include <unistd.h>

namespace
{
void check(bool condition, const char* what)
{
    if (!condition)
    {
        std::cerr << "fault: " << what << std::endl;
        std::abort();
    }
}

void grow(const std::uint8_t* data, std::size_t size, const OdmlAvi::Layout& layout)
{
    const int fd = memfd_create("avi-fuzzer", 0);
    check(fd >= 0, "memfd_create");
    check(write(fd, data, size) == ssize_t(size), "write");
    const unsigned char frame[] = {0xff, 0xd8, 0xff, 0xd9};
    const OdmlAvi::Note note(OdmlAvi::noteSize, 0x5a);
    try
    {
        OdmlAvi::Writer writer(fd, "grown.avi", layout, OdmlAvi::Writer::Options());
        writer.write(frame, sizeof frame);
        writer.commit(note);
    }
    catch (const Poco::Exception& exc)
    {
        std::cerr << exc.displayText() << std::endl;
        check(false, "growing an accepted video failed");
    }
    const std::optional<OdmlAvi::Layout> grown = OdmlAvi::read(OdmlAvi::FileSource(fd));
    close(fd);
    check(grown.has_value(), "the grown video is refused");
    check(grown->settled, "the grown video is not settled");
    check(grown->fps == layout.fps && grown->width == layout.width && grown->height == layout.height,
          "the grown video changed its format");
    check(grown->note == note, "the grown video lost its note");
    check(grown->frames.size() == layout.frames.size() + 1, "the grown video has not one more frame");
    for (std::size_t i = 0; i < layout.frames.size(); ++i)
        check(grown->frames[i].offset == layout.frames[i].offset &&
                  grown->frames[i].size == layout.frames[i].size,
              "an old frame moved");
    check(grown->frames.back().size == sizeof frame, "the new frame has another size");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::optional<OdmlAvi::Layout> layout = OdmlAvi::read(data, size);
    const OdmlAvi::MemorySource source(data, size);
    const std::size_t frames = layout ? layout->frames.size() : 0;
    for (const std::uint64_t n :
         {std::uint64_t(0), std::uint64_t(1), std::uint64_t(frames / 2),
          std::uint64_t(frames ? frames - 1 : 0), std::uint64_t(frames), std::uint64_t(1) << 40})
    {
        const std::optional<OdmlAvi::FrameRef> frame = AviFrames::find(source, n);
        if (!frame)
            continue;
        check(frame->offset <= size && frame->size <= size - frame->offset,
              "a frame found lies outside the input");
        if (layout)
            check(n < frames && frame->offset == layout->frames[n].offset &&
                      frame->size == layout->frames[n].size,
                  "a frame found is not where the reader has it");
    }
    if (!layout)
        return 0;
    check(layout->end <= size, "the video ends past the input");
    check(layout->note.size() <= OdmlAvi::noteSize, "the note is too long");
    check(layout->segments.size() <= layout->capacity, "more segments than slots");
    for (const OdmlAvi::FrameRef& frame : layout->frames)
        check(frame.offset <= layout->end && frame.size <= layout->end - frame.offset,
              "a frame lies outside the video");
    if (OdmlAvi::Writer::canGrow(*layout))
        grow(data, size, *layout);
    return 0;
}
