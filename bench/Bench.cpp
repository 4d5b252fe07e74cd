// The pieces of the program that bench/run.sh times, one per command, each
// run as its own process (see Measure.cpp) so that its peak memory is its own:
//
//   lumivex_bench pictures <dir> <count> <width> <height>
//       camera-like pictures (noise and texture, the date band), saved as the
//       program saves them, named a second apart
//   lumivex_bench assemble <dir> <video prefix> <fps>   this program's assembly
//   lumivex_bench reencode <dir> <video> <fps>          decode and re-encode with OpenCV
//   lumivex_bench shots <count>                         the work of one shot, per size
//   lumivex_bench baseline                              nothing: the memory of the libraries
//   lumivex_bench link <from dir> <to dir> <count>
//       count pictures named a second apart, hard links to those of from dir
//       in turn, so that many pictures take little room
//   lumivex_bench period <dir> <video prefix> <all|latest> <new> <runs>
//       one timelapse period with all pictures of dir in place, of which the
//       last <new> are new since the last period: "work <ms> <bytes written>
//       <bytes read>", each the best of the runs
//   lumivex_bench segments <picture> <periods>
//       a video grown in place by one picture a period, as a timelapse whose
//       video period is its picture period grows it: "segments <segments>
//       <first RIFF frames> <file bytes> <written per period> <ms per period>"
//   lumivex_bench motion <frames>                       the motion watch's analysis and clip, per size
//   lumivex_bench compare                               background against previous frame, per test sequence
//   lumivex_bench frames <dir> <passes>
//       the watch's analysis of a camera's JPEG files (in name order, as
//       compressed frames): "decode <ms> analyse <ms> motion <frames>
//       changed <sum of the percentages>", the times a frame (the best of the
//       passes), the rest of one pass, so that a change of the analysis shows
//       whether it sees what it saw
#include "camera/Feed.h"
#include "camera/Overlay.h"
#include "media/AtomicFile.h"
#include "media/MjpegAviWriter.h"
#include "media/OdmlAvi.h"
#include "timer/LatestVideo.h"
#include "timer/MotionWatch.h"
#include "timer/PictureFiles.h"
#include "timer/VideoAssembly.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/String.h>
#include <Poco/Timespan.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A frame like a camera's: soft shapes and gradients under sensor noise, so
// that it compresses like a real picture rather than like a test pattern.
cv::Mat cameraLikeFrame(int width, int height, int seed)
{
    cv::RNG rng(static_cast<uint64_t>(seed) * 7919 + 1);
    cv::Mat frame(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
    {
        auto* row = frame.ptr<cv::Vec3b>(y);
        for (int x = 0; x < width; ++x)
            row[x] =
                cv::Vec3b(static_cast<uchar>(60 + 120 * x / width), static_cast<uchar>(80 + 100 * y / height),
                          static_cast<uchar>(140 - 60 * x / width));
    }
    for (int i = 0; i < 12; ++i)
    {
        const cv::Point centre(rng.uniform(0, width), rng.uniform(0, height));
        const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
        if (i % 2)
            cv::circle(frame, centre, rng.uniform(height / 20, height / 4), colour, -1, cv::LINE_AA);
        else
            cv::rectangle(frame,
                          cv::Rect(centre, cv::Size(rng.uniform(8, width / 3), rng.uniform(8, height / 3))),
                          colour, -1);
    }
    cv::GaussianBlur(frame, frame, cv::Size(0, 0), 1.5);
    cv::Mat noise(frame.size(), CV_16SC3);
    rng.fill(noise, cv::RNG::NORMAL, 0, 4);
    cv::Mat noisy;
    frame.convertTo(noisy, CV_16SC3);
    noisy += noise;
    noisy.convertTo(frame, CV_8UC3);
    return frame;
}

std::vector<unsigned char> encode(const cv::Mat& frame)
{
    std::vector<unsigned char> jpeg;
    if (!cv::imencode(".jpg", frame, jpeg))
        throw std::runtime_error("JPEG encoder failed");
    return jpeg;
}

std::vector<std::string> picturesIn(const std::string& dir)
{
    std::vector<std::string> names;
    Poco::File(dir).list(names);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& n) { return n.rfind("IMG_", 0) != 0; }),
                names.end());
    std::sort(names.begin(), names.end());
    for (std::string& name : names)
        name = dir + "/" + name;
    return names;
}

int makePictures(const std::string& dir, int count, int width, int height)
{
    Poco::File(dir).createDirectories();
    // A few different scenes, shifted a little from picture to picture.
    std::vector<cv::Mat> scenes;
    for (int i = 0; i < 8; ++i)
        scenes.push_back(cameraLikeFrame(width + 16, height + 16, i));
    cv::RNG rng(42);
    cv::Mat noise(height, width, CV_8UC3);
    Poco::DateTime time(2016, 1, 2, 3, 4, 5);
    std::size_t bytes = 0;
    for (int i = 0; i < count; ++i)
    {
        cv::Mat frame = scenes[i % scenes.size()](cv::Rect(i % 16, (i / 16) % 16, width, height)).clone();
        rng.fill(noise, cv::RNG::UNIFORM, 0, 5);
        frame += noise;
        Overlay().putDateOnPicture(frame);
        const std::vector<unsigned char> jpeg = encode(frame);
        bytes += jpeg.size();
        const std::string name = Poco::DateTimeFormatter::format(time, "%Y%m%dT%H%M%SZ");
        AtomicFile::write(dir + "/IMG_" + name + ".jpg", jpeg, "Picture could not be saved");
        time += Poco::Timespan(1, 0);
    }
    std::printf("%d pictures, %dx%d, %.1f KB on average\n", count, width, height, bytes / 1024.0 / count);
    return 0;
}

// Commands that time their work print "work <ms> <frames>": the time the
// program spends when it runs the work in its long-running process, without
// the start of a process and the loading of its libraries.
int assemble(const std::string& dir, const std::string& prefix, int fps)
{
    const auto start = Clock::now();
    const Timer::Assembly assembly = Timer::assembleVideo(dir + "/", prefix, fps, std::cerr);
    std::printf("work %.1f %d\n", msSince(start), assembly.frames);
    return 0;
}

// How the pictures were assembled before: every picture decoded and encoded
// again by OpenCV's video writer.
int reencode(const std::string& dir, const std::string& video, int fps)
{
    const auto start = Clock::now();
    const std::vector<std::string> pictures = picturesIn(dir);
    const cv::Mat first = cv::imread(pictures.at(0), cv::IMREAD_COLOR);
    cv::VideoWriter writer(video, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, first.size(), true);
    if (!writer.isOpened())
        throw std::runtime_error("video writer did not open");
    for (const std::string& picture : pictures)
        writer.write(cv::imread(picture, cv::IMREAD_COLOR));
    writer.release();
    std::printf("work %.1f %zu\n", msSince(start), pictures.size());
    return 0;
}

// The work of one timelapse shot after the capture: the band, the JPEG
// encoder and the temporary-then-rename write.
int shots(int count)
{
    char dirName[] = "/tmp/lumivex-bench-XXXXXX";
    if (!::mkdtemp(dirName))
        throw std::runtime_error("mkdtemp failed");
    const std::string dir = dirName;
    std::printf("%-10s %9s %9s %9s %9s %9s\n", "shot", "band ms", "encode ms", "write ms", "total ms",
                "JPEG KB");
    for (const cv::Size size : {cv::Size(640, 480), cv::Size(1280, 720), cv::Size(1920, 1080)})
    {
        const cv::Mat scene = cameraLikeFrame(size.width, size.height, 1);
        double band = 0, encoding = 0, writing = 0;
        std::size_t bytes = 0;
        for (int i = 0; i < count; ++i)
        {
            cv::Mat frame = scene.clone(); // a fresh capture each time
            auto start = Clock::now();
            Overlay().putDateOnPicture(frame);
            band += msSince(start);
            start = Clock::now();
            const std::vector<unsigned char> jpeg = encode(frame);
            encoding += msSince(start);
            bytes += jpeg.size();
            start = Clock::now();
            AtomicFile::write(dir + "/IMG_" + std::to_string(i) + ".jpg", jpeg, "Picture could not be saved");
            writing += msSince(start);
        }
        std::printf("%4dx%-5d %9.2f %9.2f %9.2f %9.2f %9.1f\n", size.width, size.height, band / count,
                    encoding / count, writing / count, (band + encoding + writing) / count,
                    bytes / 1024.0 / count);
    }
    Poco::File(dir).remove(true);
    return 0;
}

int link(const std::string& from, const std::string& to, int count)
{
    const std::vector<std::string> sources = picturesIn(from);
    if (sources.empty())
        throw std::runtime_error("no pictures to link to");
    Poco::File(to).createDirectories();
    Poco::DateTime time(2016, 1, 2, 3, 4, 5);
    for (int i = 0; i < count; ++i)
    {
        const std::string name = Poco::DateTimeFormatter::format(time, "%Y%m%dT%H%M%SZ");
        if (::link(sources[i % sources.size()].c_str(), (to + "/IMG_" + name + ".jpg").c_str()) != 0)
            throw std::runtime_error("link failed");
        time += Poco::Timespan(1, 0);
    }
    return 0;
}

// What this process has read and written through system calls so far.
std::pair<std::uint64_t, std::uint64_t> ioCounts()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0, read = 0, written = 0;
    while (io >> key >> value)
    {
        if (key == "rchar:")
            read = value;
        else if (key == "wchar:")
            written = value;
    }
    return {read, written};
}

// One period, as a timelapse runs it: "all" writes the complete video anew,
// "latest" grows the video of the earlier pictures by the new ones. Between
// runs of "latest" the video is put back as it was before the period: its
// header, its length and its name.
int period(const std::string& dir, const std::string& prefix, const std::string& mode, int fresh, int runs)
{
    const std::string picPath = dir + "/";
    std::vector<std::string> names;
    for (const Timer::PictureFile& picture : Timer::listPictureFiles(picPath))
        names.push_back(picture.name);
    if (names.size() < static_cast<std::size_t>(fresh) + 2)
        throw std::runtime_error("too few pictures");
    const std::string aside = dir + "/new";
    std::string video;
    std::vector<unsigned char> header(64 * 1024);
    off_t length = 0;
    if (mode == "latest")
    {
        // The video of the pictures before the new ones.
        Poco::File(aside).createDirectories();
        for (std::size_t i = names.size() - fresh; i < names.size(); ++i)
            Poco::File(picPath + names[i]).renameTo(aside + "/" + names[i]);
        video = Timer::updateLatestVideo(picPath, prefix, 5, std::cerr).video;
        for (std::size_t i = names.size() - fresh; i < names.size(); ++i)
            Poco::File(aside + "/" + names[i]).renameTo(picPath + names[i]);
        const int fd = ::open(video.c_str(), O_RDONLY);
        length = ::lseek(fd, 0, SEEK_END);
        header.resize(static_cast<std::size_t>(::pread(fd, header.data(), header.size(), 0)));
        ::close(fd);
    }
    else if (mode != "all")
        throw std::runtime_error("mode is all or latest");

    double best = 0;
    std::uint64_t written = 0, read = 0;
    for (int run = 0; run < runs; ++run)
    {
        const auto before = ioCounts();
        const auto start = Clock::now();
        const Timer::Assembly assembly = mode == "all"
                                             ? Timer::assembleVideo(picPath, prefix, 5, std::cerr)
                                             : Timer::updateLatestVideo(picPath, prefix, 5, std::cerr);
        const double ms = msSince(start);
        const auto after = ioCounts();
        if (mode == "latest" && (!assembly.grown || assembly.added != fresh))
            throw std::runtime_error("the video was not grown by the new pictures");
        if (run == 0 || ms < best)
            best = ms;
        written = after.second - before.second;
        read = after.first - before.first;
        if (mode == "all")
            Poco::File(assembly.video).remove();
        else
        {
            Poco::File(assembly.video).renameTo(video);
            const int fd = ::open(video.c_str(), O_WRONLY);
            if (fd < 0 || ::ftruncate(fd, length) != 0 ||
                ::pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
                throw std::runtime_error("could not put the video back");
            ::close(fd);
        }
    }
    if (mode == "latest")
        Poco::File(video).remove();
    std::printf("work %.1f %llu %llu\n", best, static_cast<unsigned long long>(written),
                static_cast<unsigned long long>(read));
    return 0;
}

int segments(const std::string& picture, int periods)
{
    const std::vector<unsigned char> jpeg = [&]
    {
        std::ifstream in(picture, std::ios::binary);
        return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    }();
    const std::string video = picture + ".avi";
    {
        const int fd = ::open(video.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        OdmlAvi::Writer writer(fd, video, 5, 640, 480, {});
        writer.write(jpeg.data(), jpeg.size());
        writer.write(jpeg.data(), jpeg.size());
        writer.commit(OdmlAvi::Note(OdmlAvi::noteSize, 0));
        ::close(fd);
    }
    const auto before = ioCounts();
    const auto start = Clock::now();
    OdmlAvi::Layout layout;
    for (int period = 0; period < periods; ++period)
    {
        const int fd = ::open(video.c_str(), O_RDWR | O_CLOEXEC);
        layout = *OdmlAvi::read(OdmlAvi::FileSource(fd));
        OdmlAvi::Writer writer(fd, video, layout, {});
        // What a timelapse expects to write for one picture.
        writer.expect(jpeg.size() + 48 + 4096);
        writer.write(jpeg.data(), jpeg.size());
        writer.commit(OdmlAvi::Note(OdmlAvi::noteSize, 0));
        ::close(fd);
    }
    const double ms = msSince(start);
    const auto after = ioCounts();
    const int fd = ::open(video.c_str(), O_RDONLY | O_CLOEXEC);
    layout = *OdmlAvi::read(OdmlAvi::FileSource(fd));
    const off_t size = ::lseek(fd, 0, SEEK_END);
    ::close(fd);
    Poco::File(video).remove();
    std::printf(
        "segments %zu %u %lld %llu %.2f\n", layout.segments.size(), layout.segments[0].frames,
        static_cast<long long>(size),
        static_cast<unsigned long long>((after.second - before.second) / static_cast<unsigned>(periods)),
        ms / periods);
    return 0;
}

// A scene under fresh sensor noise (normal, sigma 4), with a dark square of
// side size at x (nothing when size is 0), shifted by light levels.
cv::Mat sceneFrame(const cv::Mat& scene, cv::RNG& rng, int x, int size, int light, double gain = 1)
{
    cv::Mat frame;
    scene.convertTo(frame, CV_8UC3, gain);
    if (size > 0)
        cv::rectangle(frame, cv::Rect(x, scene.rows / 2, size, size), cv::Scalar(30, 40, 50), -1);
    cv::Mat noise(frame.size(), CV_16SC3);
    rng.fill(noise, cv::RNG::NORMAL, light, 4);
    cv::Mat noisy;
    frame.convertTo(noisy, CV_16SC3);
    noisy += noise;
    noisy.convertTo(frame, CV_8UC3);
    return frame;
}

// The analysis per frame, and an event's clip per frame: its JPEG bytes
// written into the AVI, the disk sync at its end included (the bytes are the
// feed's, encoded once for every consumer: that cost is shown apart).
int motion(int count)
{
    char dirName[] = "/tmp/lumivex-bench-XXXXXX";
    if (!::mkdtemp(dirName))
        throw std::runtime_error("mkdtemp failed");
    const std::string dir = dirName;
    std::printf("%-10s %12s %12s %12s %10s\n", "motion", "analysis ms", "clip ms", "(encode ms)", "JPEG KB");
    for (const cv::Size size : {cv::Size(640, 480), cv::Size(1280, 720)})
    {
        const cv::Mat scene = cameraLikeFrame(size.width, size.height, 2);
        cv::RNG rng(7);
        std::vector<cv::Mat> frames;
        for (int i = 0; i < 16; ++i)
            frames.push_back(sceneFrame(scene, rng, i * size.width / 20, size.width / 12, 0));
        std::vector<std::vector<unsigned char>> jpegs;
        auto start = Clock::now();
        for (const cv::Mat& frame : frames)
            jpegs.push_back(encode(frame));
        const double encoding = msSince(start) / frames.size();
        std::size_t bytes = 0;
        for (const auto& jpeg : jpegs)
            bytes += jpeg.size();

        // The best of five passes: other work on the machine only ever adds.
        double analysing = 1e9, clip = 1e9;
        for (int pass = 0; pass < 5; ++pass)
        {
            Timer::MotionAnalysis analysis{Timer::MotionConfig()};
            analysis.analyse(frames[0]);
            start = Clock::now();
            for (int i = 0; i < count; ++i)
                analysis.analyse(frames[i % frames.size()]);
            analysing = std::min(analysing, msSince(start) / count);

            start = Clock::now();
            {
                MjpegAviWriter writer(dir + "/clip.avi", 5, size.width, size.height);
                for (int i = 0; i < count; ++i)
                    writer.write(jpegs[i % jpegs.size()].data(), jpegs[i % jpegs.size()].size());
                writer.finish();
            }
            clip = std::min(clip, msSince(start) / count);
        }
        std::printf("%4dx%-5d %12.3f %12.3f %12.2f %10.1f\n", size.width, size.height, analysing, clip,
                    encoding, bytes / 1024.0 / jpegs.size());
    }
    Poco::File(dir).remove(true);
    return 0;
}

// The changed percentage of the frame that each comparison sees in the
// test sequences: the largest over a sequence, and for moving objects the
// smallest (the one that decides whether a whole crossing is seen).
int compare()
{
    const cv::Mat scene = cameraLikeFrame(640, 480, 3);
    std::printf("%-40s %22s %22s\n", "changed %: min / max, frames of motion", "previous frame",
                "background");
    struct Sequence
    {
        const char* name;
        int size;        // of the object, 0 for none
        int speed;       // pixels a frame at 640
        int ramp;        // light levels a frame
        double gain = 0; // exposure: the scene's brightness multiplied by 1 + gain a frame
        int step = 0;    // light levels added at once, halfway through
    };
    const Sequence sequences[] = {
        {"noise alone", 0, 0, 0},
        {"48 px object, 4 px a frame (2 at 320)", 48, 4, 0},
        {"48 px object, 16 px a frame (8 at 320)", 48, 16, 0},
        {"96 px object, 4 px a frame", 96, 4, 0},
        {"light ramp, 2 levels a frame", 0, 0, 2},
        {"light ramp, 5 levels a frame", 0, 0, 5},
        {"light ramp, 10 levels a frame", 0, 0, 10},
        {"exposure ramp, 3% a frame", 0, 0, 0, 0.03},
        {"exposure ramp, 10% a frame", 0, 0, 0, 0.10},
        {"40 levels brighter at once", 0, 0, 0, 0, 40},
        {"40 levels brighter, 48 px object moving", 48, 4, 0, 0, 40},
    };
    for (const Sequence& sequence : sequences)
    {
        std::printf("%-40s", sequence.name);
        for (const double adaptation : {1.0, 0.1})
        {
            Timer::MotionConfig config;
            config.adaptation = adaptation;
            Timer::MotionAnalysis analysis(config);
            cv::RNG rng(11);
            double low = 100, high = 0;
            int motions = 0;
            for (int i = 0; i < 30; ++i)
            {
                const cv::Mat frame = sceneFrame(scene, rng, 100 + i * sequence.speed, sequence.size,
                                                 i * sequence.ramp + (i >= 20 ? sequence.step : 0),
                                                 std::pow(1 + sequence.gain, i));
                const Timer::MotionAnalysis::Result result = analysis.analyse(frame);
                if (i < 10) // the background settles
                    continue;
                low = std::min(low, result.changed);
                high = std::max(high, result.changed);
                motions += result.verdict == Timer::MotionAnalysis::Verdict::Motion;
            }
            std::printf("   %5.2f / %5.2f, %2d/20", low, high, motions);
        }
        std::printf("\n");
    }
    return 0;
}

int frames(const std::string& dir, int passes)
{
    std::vector<std::string> names;
    for (Poco::DirectoryIterator it(dir), end; it != end; ++it)
        if (Poco::endsWith(it.name(), std::string(".jpg")))
            names.push_back(it.path().toString());
    std::sort(names.begin(), names.end());
    std::vector<Camera::FramePtr> frames;
    for (const std::string& name : names)
    {
        std::ifstream in(name, std::ios::binary);
        std::vector<unsigned char> jpeg((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        const cv::Mat image = cv::imdecode(jpeg, cv::IMREAD_GRAYSCALE);
        frames.push_back(std::make_shared<const Camera::Frame>(std::move(jpeg), image.size(),
                                                               Poco::Timestamp(), frames.size() + 1, 0));
    }
    if (frames.empty())
        throw Poco::NotFoundException("no JPEG files in", dir);

    // As the program runs it (see app/): OpenCV's pool would split each small image again.
    cv::setNumThreads(1);
    const Timer::MotionConfig config;
    double decoding = 1e9, analysing = 1e9;
    int motions = 0;
    double changed = 0;
    // The thread's CPU time, not the clock's: the machine's other work slows
    // the clock, far less the CPU time of the work itself.
    const auto cpuMs = []
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
    };
    cv::Mat buffer;
    for (int pass = 0; pass < passes; ++pass)
    {
        // The decode alone, then decode and analysis: the analysis is the difference.
        double start = cpuMs();
        for (const Camera::FramePtr& frame : frames)
            frame->reduced(config.width, true, buffer);
        decoding = std::min(decoding, (cpuMs() - start) / frames.size());
        Timer::MotionAnalysis analysis(config);
        motions = 0;
        changed = 0;
        start = cpuMs();
        for (const Camera::FramePtr& frame : frames)
        {
            const Timer::MotionAnalysis::Result result = analysis.analyse(*frame);
            motions += result.verdict == Timer::MotionAnalysis::Verdict::Motion;
            changed += result.changed;
        }
        analysing = std::min(analysing, (cpuMs() - start) / frames.size() - decoding);
    }
    std::printf("decode %.3f analyse %.3f motion %d changed %.4f\n", decoding, analysing, motions, changed);
    return 0;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: lumivex_bench "
                 "pictures|assemble|reencode|link|period|segments|shots|baseline|motion|compare|frames ... "
                 "(see bench/Bench.cpp)\n");
    return 2;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    try
    {
        if (command == "pictures" && argc == 6)
            return makePictures(argv[2], std::stoi(argv[3]), std::stoi(argv[4]), std::stoi(argv[5]));
        if (command == "assemble" && argc == 5)
            return assemble(argv[2], argv[3], std::stoi(argv[4]));
        if (command == "reencode" && argc == 5)
            return reencode(argv[2], argv[3], std::stoi(argv[4]));
        if (command == "baseline" && argc == 2)
            return 0; // the libraries loaded, nothing done
        if (command == "link" && argc == 5)
            return link(argv[2], argv[3], std::stoi(argv[4]));
        if (command == "segments" && argc == 4)
            return segments(argv[2], std::stoi(argv[3]));
        if (command == "period" && argc == 7)
            return period(argv[2], argv[3], argv[4], std::stoi(argv[5]), std::stoi(argv[6]));
        if (command == "shots" && argc == 3)
            return shots(std::stoi(argv[2]));
        if (command == "motion" && argc == 3)
            return motion(std::stoi(argv[2]));
        if (command == "compare" && argc == 2)
            return compare();
        if (command == "frames" && argc == 4)
            return frames(argv[2], std::stoi(argv[3]));
    }
    catch (const Poco::Exception& e)
    {
        std::fprintf(stderr, "%s\n", e.displayText().c_str());
        return 1;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return usage();
}
