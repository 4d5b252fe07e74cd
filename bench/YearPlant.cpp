// The planted history and the camera of bench/year.sh.
//   bench_year_plant history <card> <files>
//     A year of media on the card, ending an hour ago, with the program's
//     names: motion events (a clip and its picture) in motion/, twelve
//     timelapse folders of a month each in timelapses/ (pictures in
//     .pictures/ and one `latest` video holding them byte for byte), and
//     shots in the card's top folder. Files are small (the card is small and
//     the number of files is what is measured), with sizes spread as a
//     camera's are, so that a video's frames of one size are few.
//     Prints what it planted: "<events> <pictures> <shots> <bytes>".
//   bench_year_plant frames <dir>
//     A camera's loop for mjpeg-source.py: 3 s of a ball crossing a still
//     scene, then 4 s of the scene alone (at 10 frames a second), so that
//     the motion watch sees an event every loop.
#include "media/MjpegAviWriter.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/File.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
constexpr std::int64_t day = 86400;

std::string stamp(std::int64_t seconds)
{
    return Poco::DateTimeFormatter::format(Poco::Timestamp::fromEpochTime(static_cast<std::time_t>(seconds)),
                                           "%Y%m%dT%H%M%S");
}

// A few bytes, no more: this runs 300,000 times.
void writeFile(const std::string& path, const std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error(path + ": " + std::strerror(errno));
    ::close(fd);
}

// Bytes unique to the name, of the size given: a JPEG's first and last
// marker around them.
std::string content(const std::string& name, std::size_t size)
{
    std::string bytes = "\xFF\xD8" + name;
    std::uint32_t state = static_cast<std::uint32_t>(std::hash<std::string>()(name));
    while (bytes.size() + 2 < size)
    {
        state = state * 1664525u + 1013904223u;
        bytes += static_cast<char>(state >> 24);
    }
    bytes.resize(size - 2);
    return bytes + "\xFF\xD9";
}

int history(const std::string& card, long files)
{
    const std::int64_t end = static_cast<std::int64_t>(std::time(nullptr)) - 3600;
    const std::int64_t start = end - 365 * day;
    // Of the files: 30 % events (a clip and a picture each), 5 % shots, the
    // rest timelapse pictures, and a video per folder.
    const long events = files * 3 / 20;
    const long shots = files / 20;
    constexpr long folders = 12;
    const long pictures = files - 2 * events - shots - folders;
    std::uint64_t bytes = 0;

    Poco::File(card + "/motion").createDirectories();
    for (long i = 0; i < events; ++i)
    {
        const std::int64_t first = start + (365 * day) * i / events;
        const std::string clip = stamp(first) + " - " + stamp(first + 6) + ".avi";
        const std::string picture = "IMG_" + stamp(first + 3) + "Z.jpg";
        // A clip of one to three blocks; the picture small enough to live
        // in its inode.
        const std::size_t clipSize = 1000 + static_cast<std::size_t>(i * 7919 % 2000);
        writeFile(card + "/motion/" + clip, content(clip, clipSize));
        writeFile(card + "/motion/" + picture, content(picture, 40));
        bytes += clipSize + 40;
    }
    for (long i = 0; i < shots; ++i)
    {
        const std::string name = "IMG_" + stamp(start + (365 * day) * i / shots + 17) + "Z.jpg";
        writeFile(card + "/" + name, content(name, 40));
        bytes += 40;
    }
    const std::int64_t month = 365 * day / folders;
    for (long f = 0; f < folders; ++f)
    {
        const long from = pictures * f / folders;
        const long to = pictures * (f + 1) / folders;
        const std::int64_t first = start + month * f;
        const std::int64_t step = std::max<std::int64_t>(1, month / std::max(1L, to - from));
        const std::string dir =
            card + "/timelapses/" + stamp(first) + "Z-month-" + std::to_string(f + 1) + "/";
        Poco::File(dir + ".pictures").createDirectories();
        const std::string video = dir + stamp(first) + " - " + stamp(first + step * (to - from - 1)) + ".avi";
        MjpegAviWriter writer(video, 10, 160, 120);
        for (long i = from; i < to; ++i)
        {
            const std::string name = "IMG_" + stamp(first + step * (i - from)) + "Z.jpg";
            // 100 to 900 bytes: a block each, 800 sizes.
            const std::string jpeg = content(name, 100 + static_cast<std::size_t>(i * 104729 % 800));
            writeFile(dir + ".pictures/" + name, jpeg);
            writer.write(reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
            bytes += 2 * jpeg.size();
        }
        writer.finish();
    }
    std::printf("%ld %ld %ld %llu\n", events, pictures, shots, static_cast<unsigned long long>(bytes));
    return 0;
}

int frames(const std::string& dir)
{
    Poco::File(dir).createDirectories();
    cv::Mat scene(240, 320, CV_8UC3);
    cv::RNG rng(1);
    rng.fill(scene, cv::RNG::UNIFORM, cv::Scalar::all(40), cv::Scalar::all(200));
    cv::GaussianBlur(scene, scene, cv::Size(9, 9), 0);
    int n = 0;
    const auto save = [&](const cv::Mat& frame)
    {
        char name[32];
        std::snprintf(name, sizeof name, "/%03d.jpg", n++);
        cv::imwrite(dir + name, frame);
    };
    for (int i = 0; i < 30; ++i)
    {
        cv::Mat frame = scene.clone();
        cv::circle(frame, cv::Point(20 + i * 9, 120), 24, cv::Scalar(255, 255, 255), cv::FILLED);
        save(frame);
    }
    for (int i = 0; i < 40; ++i)
        save(scene);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "history" && argc == 4)
        return history(argv[2], std::atol(argv[3]));
    if (mode == "frames" && argc == 3)
        return frames(argv[2]);
    std::fprintf(stderr, "usage: %s history <card> <files> | frames <dir>\n", argv[0]);
    return 2;
}
