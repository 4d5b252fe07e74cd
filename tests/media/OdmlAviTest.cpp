#include "media/OdmlAvi.h"

#include "media/AviFrames.h"
#include "media/MjpegAviReader.h"
#include "media/MjpegAviWriter.h"
#include "media/Video.h"

#include "tests/support/Demux.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <fcntl.h>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using TestSupport::TempDir;

namespace
{
// Writes count noisy JPEGs named as pictures taken a second apart from
// 2016-01-02 03:00:00 on ("IMG_20160102T030000Z.jpg" for i = 0), and returns
// their paths.
std::vector<std::string> jpegs(const TempDir& dir, int first, int count, int width = 64, int height = 48)
{
    std::vector<std::string> paths;
    for (int i = first; i < first + count; ++i)
    {
        cv::Mat image(height, width, CV_8UC3);
        cv::randu(image, 0, 256);
        std::vector<unsigned char> bytes;
        cv::imencode(".jpg", image, bytes);
        const Poco::Timestamp taken = Poco::DateTime(2016, 1, 2, 3, 0, 0).timestamp() + Poco::Timespan(i, 0);
        paths.push_back(dir / ("IMG_" + Poco::DateTimeFormatter::format(taken, "%Y%m%dT%H%M%S") + "Z.jpg"));
        std::ofstream(paths.back(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return paths;
}

void writeFrames(OdmlAvi::Writer& writer, const std::vector<std::string>& paths)
{
    for (const std::string& path : paths)
    {
        const std::string bytes = TestSupport::readFile(path);
        writer.write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                     TestSupport::pictureNameMicros(path));
    }
}

OdmlAvi::Note note(unsigned char value)
{
    return OdmlAvi::Note(OdmlAvi::noteSize, value);
}

struct File
{
    explicit File(const std::string& path, int flags = O_RDWR)
        : fd(::open(path.c_str(), flags | O_CLOEXEC, 0644))
    {
    }
    ~File() { ::close(fd); }
    int fd;
};

std::optional<OdmlAvi::Layout> layoutOf(const std::string& path)
{
    File file(path, O_RDONLY);
    return OdmlAvi::read(OdmlAvi::FileSource(file.fd));
}

// The bytes of frame n as the index lookup finds them, "" for none.
std::string frameAt(const std::string& path, std::uint64_t n)
{
    File file(path, O_RDONLY);
    const OdmlAvi::FileSource source(file.fd);
    const auto ref = AviFrames::find(source, n);
    if (!ref)
        return std::string();
    std::string bytes(ref->size, '\0');
    EXPECT_TRUE(source.read(ref->offset, reinterpret_cast<unsigned char*>(&bytes[0]), bytes.size()));
    return bytes;
}

// Every frame the lookup finds is the one the full reader finds, and there
// is none past them.
void expectLookupAgrees(const std::string& path, const OdmlAvi::Layout& layout, const std::string& what)
{
    File file(path, O_RDONLY);
    const OdmlAvi::FileSource source(file.fd);
    for (std::size_t n = 0; n < layout.frames.size(); ++n)
    {
        const auto ref = AviFrames::find(source, n);
        ASSERT_TRUE(ref) << what << " frame " << n;
        EXPECT_EQ(ref->offset, layout.frames[n].offset) << what << " frame " << n;
        EXPECT_EQ(ref->size, layout.frames[n].size) << what << " frame " << n;
    }
    EXPECT_FALSE(AviFrames::find(source, layout.frames.size())) << what;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A video of the pictures, with segments of at most segmentBytes.
void create(const std::string& video, const std::vector<std::string>& pictures, std::uint64_t segmentBytes,
            std::size_t capacity = 2048)
{
    File file(video, O_RDWR | O_CREAT | O_TRUNC);
    OdmlAvi::Writer::Options options;
    options.segmentBytes = segmentBytes;
    options.capacity = capacity;
    OdmlAvi::Writer writer(file.fd, video, 5, 64, 48, options);
    writeFrames(writer, pictures);
    writer.commit(note(1));
}

void grow(const std::string& video, const std::vector<std::string>& pictures, unsigned char value = 2,
          std::uint64_t segmentBytes = 1 << 30)
{
    const std::optional<OdmlAvi::Layout> layout = layoutOf(video);
    ASSERT_TRUE(layout);
    ASSERT_TRUE(layout->settled);
    File file(video);
    OdmlAvi::Writer::Options options;
    options.segmentBytes = segmentBytes;
    OdmlAvi::Writer writer(file.fd, video, *layout, options);
    writeFrames(writer, pictures);
    writer.commit(note(value));
}
} // namespace

TEST(OdmlAvi, NewVideosInOneOrManySegmentsPlayEveryFrame)
{
    for (const std::uint64_t segmentBytes : {std::uint64_t(1) << 30, std::uint64_t(5000)})
    {
        TempDir dir;
        const std::vector<std::string> pictures = jpegs(dir, 0, 7);
        const std::string video = dir / "v.avi";
        create(video, pictures, segmentBytes);

        TestSupport::expectVideoHolds(video, pictures, 5);
        const std::optional<OdmlAvi::Layout> layout = layoutOf(video);
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->frames.size(), 7u);
        EXPECT_EQ(layout->segments.size() > 1, segmentBytes < 10000) << segmentBytes;
        EXPECT_EQ(layout->note, note(1));
        struct stat status;
        ASSERT_EQ(::stat(video.c_str(), &status), 0);
        EXPECT_EQ(layout->end, static_cast<std::uint64_t>(status.st_size));
    }
}

// Frames of OpenCV's own Motion-JPEG reader, which knows no OpenDML and
// plays the first RIFF through its idx1, compared pixel by pixel.
void expectFirstRiffHolds(const std::string& video, const std::vector<std::string>& pictures)
{
    cv::VideoCapture own(video, cv::CAP_OPENCV_MJPEG);
    ASSERT_TRUE(own.isOpened());
    std::size_t frames = 0;
    for (cv::Mat frame; own.read(frame); ++frames)
    {
        ASSERT_LT(frames, pictures.size());
        EXPECT_EQ(cv::norm(frame, cv::imread(pictures[frames], cv::IMREAD_COLOR), cv::NORM_INF), 0) << frames;
    }
    EXPECT_EQ(frames, pictures.size());
}

// Period after period the last segment takes the new frames, the first RIFF
// included, so that a reader of plain AVI sees every frame; past the segment
// size a new segment begins, and the first RIFF holds what it had.
TEST(OdmlAvi, GrownVideosPlayEveryFrameWithFFmpegAndOpenCV)
{
    TempDir dir;
    const std::string video = dir / "v.avi";
    std::vector<std::string> all = jpegs(dir, 0, 3);
    create(video, all, 1 << 30);
    for (int period = 0; period < 12; ++period)
    {
        const std::vector<std::string> more = jpegs(dir, 3 + 2 * period, period % 3 == 2 ? 1 : 2);
        grow(video, more, static_cast<unsigned char>(period));
        all = concat(all, more);
    }
    TestSupport::expectVideoHolds(video, all, 5);
    expectFirstRiffHolds(video, all);
    std::optional<OdmlAvi::Layout> layout = layoutOf(video);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->segments.size(), 1u);
    EXPECT_EQ(layout->frames.size(), all.size());
    EXPECT_EQ(layout->note, note(11));
    EXPECT_TRUE(layout->settled);

    // Segments of a few frames: the boundary is crossed, each later segment
    // is extended in turn, and the first RIFF keeps its frames.
    all = jpegs(dir, 100, 3);
    create(video, all, 1 << 30);
    layout = layoutOf(video);
    ASSERT_TRUE(layout);
    const std::uint64_t segmentBytes = layout->end - layout->segments[0].movi + 8000;
    std::size_t firstRiff = 0;
    for (int period = 0; period < 8; ++period)
    {
        const std::vector<std::string> more = jpegs(dir, 103 + 2 * period, 2);
        grow(video, more, 3, segmentBytes);
        all = concat(all, more);
        layout = layoutOf(video);
        ASSERT_TRUE(layout);
        if (period == 0)
            firstRiff = layout->segments[0].frames;
        EXPECT_EQ(layout->segments[0].frames, firstRiff);
        for (const OdmlAvi::Segment& segment : layout->segments)
            EXPECT_LE(segment.indexOffset + segment.indexSize - segment.movi, segmentBytes + 4000);
    }
    EXPECT_GE(layout->segments.size(), 3u);
    EXPECT_LT(layout->segments.size(), 8u); // segments were extended, not one a period
    TestSupport::expectVideoHolds(video, all, 5);
    expectFirstRiffHolds(video, std::vector<std::string>(all.begin(), all.begin() + firstRiff));
}

TEST(OdmlAvi, AnInterruptedGrowthLeavesACompleteVideoThatGrowsOnLater)
{
    TempDir dir;
    const std::vector<std::string> first = jpegs(dir, 0, 3);
    const std::vector<std::string> more = jpegs(dir, 3, 3);
    const std::vector<std::string> extra = jpegs(dir, 6, 2);
    const std::string original = dir / "original.avi";
    create(original, first, 1 << 30);
    const std::string bytes = TestSupport::readFile(original);
    const std::string video = dir / "v.avi";

    const std::optional<OdmlAvi::Layout> start = layoutOf(original);
    ASSERT_TRUE(start);
    const std::uint64_t firstSegment = start->end - start->segments[0].movi;
    // Stopped before each of its writes in turn, as a kill or a full disk
    // stops it, then grown again without a stop: the last segment extended,
    // new segments only, and the first extended by a frame before new ones.
    for (const std::uint64_t segmentBytes :
         {std::uint64_t(1) << 30, std::uint64_t(1000), firstSegment + 3500})
        for (int stopAt = 1;; ++stopAt)
        {
            std::ofstream(video, std::ios::binary | std::ios::trunc) << bytes;
            int steps = 0;
            OdmlAvi::Writer::Options options;
            options.segmentBytes = segmentBytes;
            options.pendingBytes = 6000; // written in steps, to stop between them too
            options.beforeEachWrite = [&]
            {
                if (++steps == stopAt)
                    throw Poco::WriteFileException("stopped");
            };
            try
            {
                const std::optional<OdmlAvi::Layout> layout = layoutOf(video);
                ASSERT_TRUE(layout);
                File file(video);
                OdmlAvi::Writer writer(file.fd, video, *layout, options);
                writeFrames(writer, more);
                writer.commit(note(2));
            }
            catch (const Poco::WriteFileException&)
            {
            }

            // The old video or the new one, for the index and for a player
            // that scans the file; or, stopped right after the commit, the new
            // one whose last segments players see only after the next growth.
            const std::optional<OdmlAvi::Layout> layout = layoutOf(video);
            ASSERT_TRUE(layout) << segmentBytes << " " << stopAt;
            expectLookupAgrees(video, *layout, std::to_string(segmentBytes) + " " + std::to_string(stopAt));
            const bool grown = layout->frames.size() == 6;
            EXPECT_TRUE(grown || layout->frames.size() == 3) << segmentBytes << " " << stopAt;
            const std::size_t played = TestSupport::demux(video).packets.size();
            EXPECT_TRUE(played == 3 || (grown && played <= 6))
                << segmentBytes << " " << stopAt << ": " << played;
            if (!layout->settled)
            {
                // Settled by the next writer, which then grows it.
                File file(video);
                OdmlAvi::Writer settling(file.fd, video, *layout, {});
                const std::optional<OdmlAvi::Layout> settled = layoutOf(video);
                ASSERT_TRUE(settled && settled->settled) << segmentBytes << " " << stopAt;
                TestSupport::expectVideoHolds(video, grown ? concat(first, more) : first, 5);
            }

            grow(video, extra);
            const std::vector<std::string> all =
                grown ? concat(concat(first, more), extra) : concat(first, extra);
            TestSupport::expectVideoHolds(video, all, 5);
            if (segmentBytes > firstSegment + 100000)
                expectFirstRiffHolds(video, all);
            if (stopAt > steps)
                break;
            ASSERT_LT(stopAt, 100);
        }
}

TEST(AviFrames, EachFrameIsFoundThroughTheIndexOfEveryKindOfVideo)
{
    TempDir dir;
    const std::vector<std::string> first = jpegs(dir, 0, 5);
    const std::vector<std::string> more = jpegs(dir, 5, 6);

    // Grown in place over several segments: frame n is picture n, byte for byte.
    const std::string grown = dir / "grown.avi";
    create(grown, first, 3000);
    grow(grown, more, 2, 3000);
    const auto layout = layoutOf(grown);
    ASSERT_TRUE(layout);
    ASSERT_GT(layout->segments.size(), 2u);
    const std::vector<std::string> all = concat(first, more);
    for (std::size_t n = 0; n < all.size(); ++n)
        EXPECT_EQ(frameAt(grown, n), TestSupport::readFile(all[n])) << "frame " << n;
    EXPECT_EQ(frameAt(grown, all.size()), "");
    EXPECT_EQ(frameAt(grown, std::uint64_t(1) << 40), "");

    // FFmpeg's muxer and OpenCV's writer: what a sequential reader reads.
    const std::string muxed = dir / "muxed.avi";
    {
        MjpegAviWriter writer(muxed, 5, 64, 48);
        for (const std::string& path : all)
        {
            const std::string bytes = TestSupport::readFile(path);
            writer.write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                         TestSupport::pictureNameMicros(path));
        }
        writer.finish();
    }
    const std::string encoded = dir / "encoded.avi";
    {
        ::Video video(encoded, 5, cv::Size(64, 48));
        for (const std::string& path : all)
            video.record(cv::imread(path));
    }
    for (const std::string& path : {muxed, encoded})
    {
        MjpegAviReader reader(path);
        std::vector<unsigned char> jpeg;
        std::uint64_t n = 0;
        for (; reader.next(jpeg); ++n)
            EXPECT_EQ(frameAt(path, n), std::string(jpeg.begin(), jpeg.end())) << path << " frame " << n;
        EXPECT_EQ(n, all.size()) << path;
        EXPECT_EQ(frameAt(path, n), "") << path;
    }

    // Cut anywhere, or not a video at all: no frame, or a frame that is one.
    const std::string bytes = TestSupport::readFile(grown);
    for (std::size_t length = 0; length < bytes.size(); length += 97)
    {
        const std::string cut = bytes.substr(0, length);
        const OdmlAvi::MemorySource source(reinterpret_cast<const unsigned char*>(cut.data()), cut.size());
        for (const std::uint64_t n : {std::uint64_t(0), std::uint64_t(7)})
            if (const auto ref = AviFrames::find(source, n))
            {
                EXPECT_EQ(cut.substr(ref->offset, ref->size), TestSupport::readFile(all[n])) << length;
            }
    }
}

TEST(OdmlAvi, AFullSuperIndexTakesNoMoreSegments)
{
    TempDir dir;
    const std::vector<std::string> pictures = jpegs(dir, 0, 3);
    const std::string video = dir / "v.avi";
    create(video, {pictures[0]}, 1 << 30, 2);
    grow(video, {pictures[1]}, 2, 1000);
    const std::optional<OdmlAvi::Layout> layout = layoutOf(video);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->segments.size(), 2u);
    EXPECT_FALSE(OdmlAvi::Writer::canGrow(*layout, 1000));
    EXPECT_TRUE(OdmlAvi::Writer::canGrow(*layout)); // its last segment has room
    File file(video);
    OdmlAvi::Writer::Options options;
    options.segmentBytes = 1000;
    EXPECT_THROW(OdmlAvi::Writer(file.fd, video, *layout, options), Poco::ApplicationException);
    TestSupport::expectVideoHolds(video, {pictures[0], pictures[1]}, 5);
}

// The reader sees files from the disk, whatever is in them: cut, damaged or
// made by someone else, it refuses them without crashing, looping or
// allocating beyond the file's size (the sanitizer builds watch that).
TEST(OdmlAvi, ReaderRefusesCutDamagedAndForeignFiles)
{
    TempDir dir;
    const std::vector<std::string> pictures = jpegs(dir, 0, 4, 16, 16);
    const std::string video = dir / "v.avi";
    create(video, {pictures[0], pictures[1]}, 1 << 30, 4);
    grow(video, {pictures[2]});
    grow(video, {pictures[3]}, 2, 1000);
    const std::string good = TestSupport::readFile(video);
    const auto* bytes = reinterpret_cast<const unsigned char*>(good.data());
    ASSERT_TRUE(OdmlAvi::read(bytes, good.size()));

    for (std::size_t size = 0; size < good.size(); ++size)
    {
        const auto layout = OdmlAvi::read(bytes, size);
        // A cut in the bytes after the video's end is no damage.
        if (layout)
        {
            EXPECT_GE(size, layout->end) << size;
        }
    }

    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round)
    {
        std::string damaged = good;
        const int flips = 1 + round % 4;
        for (int i = 0; i < flips; ++i)
            damaged[random() % damaged.size()] = static_cast<char>(random());
        const auto layout =
            OdmlAvi::read(reinterpret_cast<const unsigned char*>(damaged.data()), damaged.size());
        if (layout)
        {
            for (const OdmlAvi::FrameRef& frame : layout->frames)
                ASSERT_LE(frame.offset + frame.size, damaged.size());
        }
    }

    std::vector<unsigned char> foreign(4096, 0);
    EXPECT_FALSE(OdmlAvi::read(foreign.data(), foreign.size()));
    cv::VideoWriter writer(dir / "opencv.avi", cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 5,
                           cv::Size(16, 16));
    writer.write(cv::imread(pictures[0]));
    writer.release();
    const std::string opencv = TestSupport::readFile(dir / "opencv.avi");
    EXPECT_FALSE(OdmlAvi::read(reinterpret_cast<const unsigned char*>(opencv.data()), opencv.size()));
}
