// Renders every picture of a folder into an MP4, as a render of the program
// does, and prints what it cost: the figures to hold against `ffmpeg
// -framerate <fps> -i %d.jpg -c:v libx264 -preset <preset> -crf <quality>
// -pix_fmt yuv420p` run by hand on the same pictures.
//
// Usage: bench_render <folder> <output.mp4> [fps] [preset] [quality] [encoder]
#include "render/FrameSelection.h"
#include "render/Mp4Renderer.h"

#include <Poco/ConsoleChannel.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <sys/resource.h>

namespace
{
double seconds(const timeval& time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::cerr << "Usage: bench_render <folder> <output.mp4> [fps] [preset] [quality] [encoder]\n";
        return 2;
    }
    Poco::Logger& logger = Poco::Logger::get("render");
    logger.setChannel(new Poco::ConsoleChannel(std::cerr));
    try
    {
        Render::Mp4Renderer::Config config;
        config.pictures = Render::spanPictures(Render::Span{argv[1], "", ""});
        config.output = argv[2];
        config.fps = argc > 3 ? std::stoi(argv[3]) : 30;
        config.preset = argc > 4 ? argv[4] : "veryfast";
        config.quality = argc > 5 ? std::stoi(argv[5]) : 23;
        config.encoder = argc > 6 ? argv[6] : "libx264";
        const auto start = std::chrono::steady_clock::now();
        const std::atomic<bool> cancel{false};
        const Render::Mp4Renderer::Result result = Render::Mp4Renderer(config, logger).render(cancel);
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        std::printf(
            "frames %d, %dx%d, encoder %s\nwall %.2f s, cpu %.2f s (user %.2f, system %.2f), peak rss %ld "
            "KB\n",
            result.frames, result.width, result.height, result.encoder.c_str(), wall.count(),
            seconds(usage.ru_utime) + seconds(usage.ru_stime), seconds(usage.ru_utime),
            seconds(usage.ru_stime), usage.ru_maxrss);
    }
    catch (const Poco::Exception& e)
    {
        std::cerr << e.displayText() << "\n";
        return 1;
    }
    return 0;
}
