// The shared camera feed, timed (bench/feed.sh runs it):
//
//   lumivex_feed_bench shots <source> <count>
//       the whole picture command (shot, date band, JPEG, write and rename)
//       when it has to open the camera, and when the feed is already open
//   lumivex_feed_bench consumers <source> <seconds> <n>...
//       process CPU per captured frame while n consumers follow the feed and
//       each takes every frame's JPEG, as stream clients do
#include "core/Studio.h"

#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// The floating-point duration keeps fractions of a millisecond that a cast to whole milliseconds
// would drop.
double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// User plus system time of the whole process, every thread included, counted since its start. Only
// the difference between two calls says what a stretch of work cost.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Takes a copy, so sorting leaves the caller's order alone. With an even count it picks the upper
// of the two middle values: of 4 values, index 2, the third smallest. Needs at least one value.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

Studio::Config config(const std::string& source)
{
    Studio::Config config;
    config.camera.source = source;
    return config;
}

int shots(const std::string& source, int count)
{
    const std::string dir = Poco::TemporaryFile::tempName() + "/";
    Poco::File(dir).createDirectories();
    Studio studio(config(source), Poco::Logger::get("bench"));
    std::vector<double> opening, open;
    for (int i = 0; i < count; ++i)
    {
        const auto start = Clock::now();
        // The file is deleted before the clock is read, so both series include the cost of the
        // delete.
        Poco::File(studio.takePicture(dir)).remove();
        opening.push_back(msSince(start));
    }
    {
        // Lives to the end of this block and so spans every shot of the second series.
        const auto hold = studio.feed().hold();
        // Untimed, so that a first-shot cost stays out of the second series. Its file is not
        // removed here, which is why the folder is deleted recursively at the end.
        studio.takePicture(dir);
        for (int i = 0; i < count; ++i)
        {
            const auto start = Clock::now();
            Poco::File(studio.takePicture(dir)).remove();
            open.push_back(msSince(start));
        }
    }
    Poco::File(dir).remove(true);
    std::printf("shot opening the camera %.1f ms, from the open feed %.1f ms (medians of %d)\n", median(opening),
                median(open), count);
    return 0;
}

// One Studio and one hold serve all the counts, so every round follows the same feed and only the
// number of threads changes.
int consumers(const std::string& source, double seconds, const std::vector<int>& counts)
{
    Studio studio(config(source), Poco::Logger::get("bench"));
    Camera::Feed& feed = studio.feed();
    const auto hold = feed.hold();
    // Gives the camera up to ten seconds for a first frame, because latest() is dereferenced
    // below.
    feed.next(0, std::chrono::seconds(10));
    for (const int n : counts)
    {
        std::atomic<bool> stop{false};
        std::atomic<long> delivered{0};
        std::vector<std::thread> threads;
        // Both the point from which each thread follows the feed and the base of the frame count:
        // 100 here and 250 at the end make 150 frames.
        const std::uint64_t first = feed.latest()->number();
        const double cpu = cpuSeconds();
        const auto start = Clock::now();
        for (int i = 0; i < n; ++i)
            threads.emplace_back(
                [&]
                {
                    std::uint64_t last = first;
                    // The timeout bounds each wait, so a thread looks at stop again even when no
                    // frame comes.
                    while (!stop)
                        if (Camera::FramePtr frame = feed.next(last, std::chrono::milliseconds(200)))
                        {
                            last = frame->number();
                            // Called for its work alone; the result is dropped.
                            frame->jpeg();
                            ++delivered;
                        }
                });
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stop = true;
        for (auto& thread : threads)
            thread.join();
        const double wall = msSince(start) / 1000;
        // Read after the joins, so time, CPU and frame number all include the threads' last waits.
        const double used = cpuSeconds() - cpu;
        const auto frames = double(feed.latest()->number() - first);
        // For example, 1.5 s of CPU over 300 frames in 10 s gives 5 ms per frame and 15% of a
        // core. Several busy threads can exceed 100%.
        std::printf("%2d consumers: %.1f frames/s captured, %.0f deliveries/s, %.2f ms CPU per frame, "
                    "%.0f%% of a core\n",
                    n, frames / wall, double(delivered) / wall, 1000 * used / frames, 100 * used / wall);
    }
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "shots")
        return shots(args[1], std::stoi(args[2]));
    if (args.size() >= 4 && args[0] == "consumers")
    {
        std::vector<int> counts;
        for (std::size_t i = 3; i < args.size(); ++i)
            counts.push_back(std::stoi(args[i]));
        return consumers(args[1], std::stod(args[2]), counts);
    }
    std::cerr << "usage: lumivex_feed_bench shots <source> <count> | consumers <source> <seconds> <n>...\n";
    return 2;
}
