// bench_days make <dir> <frames>
//   Writes two videos of <frames> 320x240 camera-like frames, each with its
//   time, a second apart, into dir: one
//   grown in place in ten growths over segments of 16 MB, as a timelapse's
//   "latest" video ("20160102T000000 - 20160102T020000.avi"), and one made
//   at once by the muxer, with an idx1 index ("20160103T000000 -
//   20160103T020000.avi").
// bench_days frames <port> <video name> <n> <count>
//   Asks <count> times for frame n over one kept-alive connection; prints the
//   latency p50 and p95 (ms) and the frame's bytes.
// bench_days scrub <port> <video name or first stamp> <frames> <count>
//   A scrub: <count> requests for frames at random over one kept-alive
//   connection, as a slider dragged about; prints the latency p50 and p95
//   (ms) and how many answers gave the frame's time (X-Frame-Time).
// bench_days gallery <port>
//   One page of the gallery (24 pictures): prints the bytes of the full
//   pictures, of their 320-pixel thumbnails, and the time (ms) of the
//   thumbnails made (first) and cached (second).
// Talks to 127.0.0.1 only. Asserts nothing.
#include "media/MjpegAviWriter.h"
#include "media/OdmlAvi.h"

#include <Poco/DateTime.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

std::vector<std::vector<unsigned char>> cameraFrames(int count)
{
    std::vector<std::vector<unsigned char>> frames;
    cv::RNG rng(7);
    for (int i = 0; i < count; ++i)
    {
        cv::Mat image(240, 320, CV_8UC3);
        for (int y = 0; y < image.rows; ++y)
            image.row(y).setTo(cv::Scalar(60 + y / 3, 90 + i % 50, 140));
        cv::Mat noise(image.size(), CV_8UC3);
        rng.fill(noise, cv::RNG::NORMAL, 0, 6);
        image += noise;
        std::vector<unsigned char> jpeg;
        cv::imencode(".jpg", image, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90});
        frames.push_back(std::move(jpeg));
    }
    return frames;
}

// Frame i of the first (0) or second (1) video: a second apart from the
// start of its name's day.
std::int64_t takenAt(int video, int i)
{
    return (Poco::DateTime(2016, 1, 2 + video).timestamp() + Poco::Timespan(i, 0)).epochMicroseconds();
}

int make(const std::string& dir, int count)
{
    const auto frames = cameraFrames(50);
    const std::string grown = dir + "/20160102T000000 - 20160102T020000.avi";
    const int fd = ::open(grown.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return 1;
    OdmlAvi::Writer::Options options;
    options.segmentBytes = 16ull << 20;
    const int growths = 10;
    for (int g = 0; g < growths; ++g)
    {
        const int from = count * g / growths, to = count * (g + 1) / growths;
        const auto write = [&](OdmlAvi::Writer& writer)
        {
            for (int i = from; i < to; ++i)
                writer.write(frames[i % frames.size()].data(), frames[i % frames.size()].size(),
                             takenAt(0, i));
            writer.commit(OdmlAvi::Note(OdmlAvi::noteSize, static_cast<unsigned char>(g)));
        };
        if (g == 0)
        {
            OdmlAvi::Writer writer(fd, grown, 10, 320, 240, options);
            write(writer);
        }
        else
        {
            const auto layout = OdmlAvi::read(OdmlAvi::FileSource(fd));
            if (!layout)
                return 1;
            OdmlAvi::Writer writer(fd, grown, *layout, options);
            write(writer);
        }
    }
    ::close(fd);
    MjpegAviWriter muxed(dir + "/20160103T000000 - 20160103T020000.avi", 10, 320, 240);
    for (int i = 0; i < count; ++i)
        muxed.write(frames[i % frames.size()].data(), frames[i % frames.size()].size(), takenAt(1, i));
    muxed.finish();
    return 0;
}

std::string get(Poco::Net::HTTPClientSession& session, const std::string& path, int* status = nullptr,
                bool* timed = nullptr)
{
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::string body;
    Poco::StreamCopier::copyToString(session.receiveResponse(response), body);
    if (status)
        *status = response.getStatus();
    if (timed)
        *timed = response.has("X-Frame-Time");
    return body;
}

double percentile(std::vector<double> values, double share)
{
    std::sort(values.begin(), values.end());
    return values.empty()
               ? 0
               : values[std::min(values.size() - 1, static_cast<std::size_t>(share * values.size()))];
}

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int frames(std::uint16_t port, const std::string& name, const std::string& n, int count)
{
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setKeepAlive(true);
    std::string path;
    Poco::URI::encode("/videos/" + name + "/frames/" + n + ".jpg", "", path);
    std::vector<double> times;
    std::size_t bytes = 0;
    for (int i = 0; i < count; ++i)
    {
        const auto start = Clock::now();
        int status = 0;
        bytes = get(session, path, &status).size();
        times.push_back(msSince(start));
        if (status != 200)
        {
            std::fprintf(stderr, "%s: %d\n", path.c_str(), status);
            return 1;
        }
    }
    std::printf("%.3f %.3f %zu\n", percentile(times, 0.5), percentile(times, 0.95), bytes);
    return 0;
}

int scrub(std::uint16_t port, const std::string& address, int frameCount, int count)
{
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setKeepAlive(true);
    std::mt19937 random(42);
    std::uniform_int_distribution<int> frame(0, frameCount - 1);
    std::vector<double> times;
    int timed = 0;
    for (int i = 0; i < count; ++i)
    {
        std::string path;
        Poco::URI::encode("/videos/" + address + "/frames/" + std::to_string(frame(random)) + ".jpg", "",
                          path);
        const auto start = Clock::now();
        int status = 0;
        bool hasTime = false;
        get(session, path, &status, &hasTime);
        times.push_back(msSince(start));
        if (status != 200)
        {
            std::fprintf(stderr, "%s: %d\n", path.c_str(), status);
            return 1;
        }
        timed += hasTime;
    }
    std::printf("%.3f %.3f %d\n", percentile(times, 0.5), percentile(times, 0.95), timed);
    return 0;
}

int gallery(std::uint16_t port)
{
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setKeepAlive(true);
    const auto page =
        Poco::JSON::Parser().parse(get(session, "/api/pictures?size=24")).extract<Poco::JSON::Object::Ptr>();
    const auto list = page->getArray("pictures");
    std::size_t full = 0, thumbnails = 0;
    double made = 0, cached = 0;
    for (std::size_t i = 0; i < list->size(); ++i)
    {
        const std::string name = list->getObject(static_cast<unsigned>(i))->getValue<std::string>("name");
        full += get(session, "/pictures/" + name).size();
        auto start = Clock::now();
        thumbnails += get(session, "/pictures/" + name + "?width=320").size();
        made += msSince(start);
        start = Clock::now();
        get(session, "/pictures/" + name + "?width=320");
        cached += msSince(start);
    }
    std::printf("%zu %zu %zu %.1f %.1f\n", list->size(), full, thumbnails, made, cached);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "make")
        return make(args[1], std::stoi(args[2]));
    if (args.size() == 5 && args[0] == "frames")
        return frames(static_cast<std::uint16_t>(std::stoi(args[1])), args[2], args[3], std::stoi(args[4]));
    if (args.size() == 5 && args[0] == "scrub")
        return scrub(static_cast<std::uint16_t>(std::stoi(args[1])), args[2], std::stoi(args[3]),
                     std::stoi(args[4]));
    if (args.size() == 2 && args[0] == "gallery")
        return gallery(static_cast<std::uint16_t>(std::stoi(args[1])));
    std::fprintf(
        stderr,
        "usage: bench_days make <dir> <frames> | frames <port> <video> <n> <count> | scrub <port> <video> "
        "<frames> <count> | gallery <port>\n");
    return 2;
}
