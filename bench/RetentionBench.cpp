// The time of retention's sweeps against the files on the card: a card of
// planted history (motion events in one folder, a timelapse folder of
// pictures), swept cold, swept again unchanged, swept after one new event,
// and swept after a limit is lowered until its backlog is cleared.
//   bench_retention <scratch dir> <files>
// Prints one line per sweep: what it was, its time, what it removed.
#include "core/Retention.h"

#include <Poco/AutoPtr.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/NullChannel.h>
#include <Poco/Thread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

namespace
{
std::string stamp(const Poco::Timestamp& time)
{
    return Poco::DateTimeFormatter::format(time, "%Y%m%dT%H%M%S");
}

void plant(const std::string& path, std::size_t bytes)
{
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

double cpuMs()
{
    struct timespec time;
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
    return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_nsec) / 1e6;
}

// One sweep: its time, the processor time it took (the machine may be
// shared), and what it removed.
Retention::Sweep report(const std::string& what, Retention& retention, Poco::Timestamp now)
{
    const auto start = std::chrono::steady_clock::now();
    const double cpu = cpuMs();
    const Retention::Sweep sweep = retention.sweep(now);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-34s %9.1f ms %9.1f ms CPU %6zu removed%s\n", what.c_str(), ms, cpuMs() - cpu,
                sweep.removed, sweep.backlog ? ", backlog" : "");
    return sweep;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: %s <scratch dir> <files>\n", argv[0]);
        return 2;
    }
    const std::string root = std::string(argv[1]) + "/";
    const long files = std::atol(argv[2]);
    Retention::Config config;
    config.motionPath = root + "motion/";
    config.timelapsePath = root + "timelapses/";
    config.shotPath = root;
    const std::string folder = config.timelapsePath + "20160102T030405Z-garden/";
    Poco::File(config.motionPath).createDirectories();
    Poco::File(folder + ".pictures").createDirectories();

    // Half the files are events (clip and picture), half timelapse
    // pictures, a minute apart, ending now.
    const Poco::Timestamp now;
    const long events = files / 4;
    for (long i = 0; i < events; ++i)
    {
        const std::string first = stamp(now - Poco::Timespan(60 * (events - i), 0));
        plant(config.motionPath + first + " - " + first + ".avi", 1000);
        plant(config.motionPath + "IMG_" + first + "Z.jpg", 100);
    }
    for (long i = 0; i < files / 2; ++i)
        plant(folder + ".pictures/IMG_" + stamp(now - Poco::Timespan(60 * (files / 2 - i), 0)) + "Z.jpg",
              100);

    Poco::Logger& logger = Poco::Logger::get("bench");
    logger.setChannel(new Poco::NullChannel);
    std::printf("%ld files\n", files);
    {
        Retention retention(config, logger, {});
        report("first sweep (every folder listed)", retention, now);
        // Folders changed within two seconds of a listing are listed again.
        Poco::Thread::sleep(2500);
        report("second sweep (nothing changed)", retention, now);
        report("third sweep (nothing changed)", retention, now);
        const std::string first = stamp(now);
        plant(config.motionPath + first + " - " + first + ".avi", 1000);
        report("after one new event", retention, now);
    }
    // A limit lowered to a tenth of the events.
    config.motionKeepSize = Timer::MinFree{0, static_cast<std::uint64_t>(events / 10) * 1100};
    Retention retention(config, logger, {});
    for (int sweep = 1; sweep <= 200; ++sweep)
        if (!report("lowered limit, sweep " + std::to_string(sweep), retention, now).backlog)
            break;
    return 0;
}
