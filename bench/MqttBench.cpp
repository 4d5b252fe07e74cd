// Benchmark of the MQTT client: the time from the first moving frame a
// camera sends to the motion "ON" message a subscriber gets, and the
// messages a minute while nothing happens.
//   bench_mqtt <lumivex> <broker port> <idle seconds> <events>
// The camera is this program's own Motion-JPEG stream on 127.0.0.1 at 10
// frames a second: a still, noisy scene, and on cue a dark square crossing
// it. Talks to 127.0.0.1 only. Asserts nothing.
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>

#include <mosquitto.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

// Plays the camera and the subscriber at once around a spawned program, so both ends of a latency
// are read from one clock. The main thread flips a flag, the stream handler switches from still to
// crossing frames and notes when the first one went out, and the MQTT callback notes when the
// answer came. These threads meet in the globals below. The stream and the subscription are set up
// before the program is spawned, and the program is ended before either is taken down.
extern char** environ;

namespace
{
using Clock = std::chrono::steady_clock;

// Set by main and read by the stream handler once per frame; atomic, as it is used without the
// mutex.
std::atomic<bool> moving{false};
std::atomic<bool> stopping{false};
// Guards the plain globals that follow, which the stream handler, the MQTT callback and main
// share.
std::mutex timesMutex;
Clock::time_point firstMovingFrame; // of the current crossing
Clock::time_point motionOn;
bool motionOnSeen = false;
bool motionOffSeen = false;
bool online = false;
int messages = 0;
// Grows in step with the message count under the same lock, so a count taken earlier is also an
// index into this list.
std::vector<std::string> seen; // topic and payload of every message

std::vector<unsigned char> jpeg(const cv::Mat& image)
{
    std::vector<unsigned char> bytes;
    cv::imencode(".jpg", image, bytes);
    return bytes;
}

// Frames made in advance: encoding is not what is measured.
struct Scenes
{
    std::vector<std::vector<unsigned char>> still;
    std::vector<std::vector<unsigned char>> crossing;
};

Scenes makeScenes()
{
    // A fixed seed, so each run draws the same scene and noise.
    cv::RNG rng(7);
    cv::Mat scene(480, 640, CV_8UC3);
    rng.fill(scene, cv::RNG::UNIFORM, 0, 255);
    // Blurring turns pixel noise into soft patches but flattens the contrast; the normalization
    // stretches it back to the full range.
    cv::GaussianBlur(scene, scene, cv::Size(0, 0), 12);
    cv::normalize(scene, scene, 0, 255, cv::NORM_MINMAX);
    const auto shot = [&](int x)
    {
        cv::Mat frame = scene.clone();
        // A negative x means no square, which is how the still frames are made.
        if (x >= 0)
            cv::rectangle(frame, cv::Rect(x, 200, 48, 48), cv::Scalar(20, 30, 40), -1);
        // Signed 16-bit, because the noise falls on both sides of zero. The conversion back to 8
        // bits clamps: 254 plus 5 becomes 255 rather than wrapping round.
        cv::Mat noise(frame.size(), CV_16SC3);
        rng.fill(noise, cv::RNG::NORMAL, 0, 2);
        cv::Mat noisy;
        frame.convertTo(noisy, CV_16SC3);
        noisy += noise;
        noisy.convertTo(frame, CV_8UC3);
        return jpeg(frame);
    };
    Scenes scenes;
    for (int i = 0; i < 20; ++i)
        scenes.still.push_back(shot(-1));
    // x runs from 40 to 540, which makes 26 frames, or 2.6 s at ten a second. The square's right
    // edge reaches 588 at most, inside the 640 pixel width.
    for (int x = 40; x < 560; x += 20)
        scenes.crossing.push_back(shot(x));
    return scenes;
}

// Serves one connection for as long as it lasts. Holds only a reference to the scenes, so they
// must outlive the server; main declares them first.
class Stream : public Poco::Net::HTTPRequestHandler
{
public:
    explicit Stream(const Scenes& scenes) : _scenes(scenes) {}
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override
    {
        // The stream has no known length, so it goes out unchunked and the closing connection
        // marks its end.
        response.setChunkedTransferEncoding(false);
        response.setContentType("multipart/x-mixed-replace;boundary=frame");
        response.set("Connection", "close");
        std::ostream& out = response.send();
        std::size_t still = 0, crossing = 0;
        bool wasMoving = false;
        auto next = Clock::now();
        while (!stopping && out.good())
        {
            // Read once per frame, so the picture chosen and the time noted below agree even if
            // main flips the flag in between.
            const bool move = moving;
            if (move && !wasMoving)
                crossing = 0;
            // The index wraps, so a crossing that lasts longer than its frames starts over from
            // the left.
            const auto& frame = move ? _scenes.crossing[crossing++ % _scenes.crossing.size()]
                                     : _scenes.still[still++ % _scenes.still.size()];
            out << "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " << frame.size() << "\r\n\r\n";
            out.write(reinterpret_cast<const char*>(frame.data()),
                      static_cast<std::streamsize>(frame.size()));
            out << "\r\n" << std::flush;
            // Only the first frame of a crossing is timed, and only after the flush, so writing
            // that frame is not part of the latency.
            if (move && !wasMoving)
            {
                std::lock_guard<std::mutex> lock(timesMutex);
                firstMovingFrame = Clock::now();
            }
            wasMoving = move;
            // Advances from the planned time, not from now, so the time spent writing does not add
            // up and slow the frame rate.
            next += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(next);
        }
    }

private:
    const Scenes& _scenes;
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit Factory(const Scenes& scenes) : _scenes(scenes) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        // The server takes ownership of the handler and deletes it after the request.
        return new Stream(_scenes);
    }

private:
    const Scenes& _scenes;
};

// Runs on the MQTT client's own thread once the loop is started. The payload is not
// null-terminated, so its length has to be passed along.
void onMessage(struct mosquitto*, void*, const struct mosquitto_message* message)
{
    const std::string topic = message->topic;
    const std::string payload(static_cast<const char*>(message->payload),
                              static_cast<std::size_t>(message->payloadlen));
    std::lock_guard<std::mutex> lock(timesMutex);
    ++messages;
    seen.push_back(topic + " " + payload.substr(0, 60));
    if (topic == "bench/cam/availability" && payload == "online")
        online = true;
    // Only the first ON since main cleared the flag sets the time; a repeated ON cannot move it.
    if (topic == "bench/cam/motion" && payload == "ON" && !motionOnSeen)
    {
        motionOn = Clock::now();
        motionOnSeen = true;
    }
    if (topic == "bench/cam/motion" && payload == "OFF")
        motionOffSeen = true;
}

// Calls the condition with timesMutex held, so the condition must not lock it again. The sleep is
// outside the lock to let the other threads in. The 2 ms polling does not blur the latencies,
// since the times are noted where the events happen. Returns false on timeout.
template <typename Condition> bool waitUntil(Condition condition, std::chrono::seconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline)
    {
        {
            std::lock_guard<std::mutex> lock(timesMutex);
            if (condition())
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 5)
    {
        std::cerr << "usage: bench_mqtt <lumivex> <broker port> <idle seconds> <events>\n";
        return 2;
    }
    const std::string lumivex = argv[1];
    const int brokerPort = std::stoi(argv[2]);
    const int idleSeconds = std::stoi(argv[3]);
    const int events = std::stoi(argv[4]);

    const Scenes scenes = makeScenes();
    // Port 0 lets the system pick a free port, which is read back for the camera's URL.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    auto params = new Poco::Net::HTTPServerParams;
    params->setKeepAlive(false);
    Poco::Net::HTTPServer server(new Factory(scenes), socket, params);
    server.start();
    const std::string camera = "http://127.0.0.1:" + std::to_string(socket.address().port()) + "/stream.mjpg";

    mosquitto_lib_init();
    struct mosquitto* client = mosquitto_new(nullptr, true, nullptr);
    mosquitto_message_callback_set(client, onMessage);
    if (mosquitto_connect(client, "127.0.0.1", brokerPort, 60) != MOSQ_ERR_SUCCESS)
    {
        std::cerr << "no broker on port " << brokerPort << "\n";
        return 1;
    }
    // Subscribes before the program is spawned, so that its "online" message has a receiver.
    mosquitto_subscribe(client, nullptr, "bench/cam/#", 0);
    mosquitto_loop_start(client);

    const std::string properties = "bench.properties";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // program reads it.
    std::ofstream(properties) << "mqtt.host = 127.0.0.1\nmqtt.port = " << brokerPort
                              << "\nmqtt.topic = bench/cam\nmqtt.discovery = false\n"
                                 "motion.path = "
                              << "events\nmotion.gap = 1\nmotion.pre = 0\n"
                              << "motion.post = 0\n";
    const std::string cameraVariable = "LUMIVEX_CAMERA=" + camera;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    // The array holds bare pointers, so cameraVariable must stay alive and unchanged until the
    // spawn.
    env.push_back(const_cast<char*>(cameraVariable.c_str()));
    env.push_back(nullptr);
    std::vector<std::string> args{lumivex, "-c", "-m", "-f", properties};
    std::vector<char*> argp;
    for (auto& arg : args)
        argp.push_back(arg.data());
    argp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "lumivex.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // Does not search PATH, so the argument must be a path to the program. Standard output stays
    // shared with this benchmark.
    if (posix_spawn(&pid, lumivex.c_str(), &actions, nullptr, argp.data(), env.data()) != 0)
    {
        std::cerr << "cannot start " << lumivex << "\n";
        return 1;
    }

    int status = 0;
    if (!waitUntil([] { return online; }, std::chrono::seconds(30)))
        std::cerr << "the program did not come online\n";
    else
    {
        // Idle: the still scene, the watch on; the first seconds let the
        // camera's rate settle.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        // Messages from the start-up and settling time are left out by counting from here.
        int before = 0;
        {
            std::lock_guard<std::mutex> lock(timesMutex);
            before = messages;
        }
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        int idle = 0;
        {
            std::lock_guard<std::mutex> lock(timesMutex);
            idle = messages - before;
        }
        std::printf("idle: %d messages in %d s, %.1f a minute\n", idle, idleSeconds,
                    idle * 60.0 / idleSeconds);
        {
            std::lock_guard<std::mutex> lock(timesMutex);
            // With 4 messages before and 3 while idle, prints entries 4 to 6.
            for (int i = before; i < before + idle && i < static_cast<int>(seen.size()); ++i)
                std::printf("  %s\n", seen[static_cast<std::size_t>(i)].c_str());
        }

        std::vector<double> latencies;
        for (int i = 0; i < events; ++i)
        {
            {
                std::lock_guard<std::mutex> lock(timesMutex);
                // Cleared before the flag goes up; the other way round, a quick ON could be wiped
                // out, or an old one taken for the new event.
                motionOnSeen = motionOffSeen = false;
            }
            moving = true;
            // A missed event ends the series, but the latencies gathered so far are still printed.
            if (!waitUntil([] { return motionOnSeen; }, std::chrono::seconds(20)))
            {
                std::cerr << "no motion message for event " << i << "\n";
                moving = false;
                break;
            }
            {
                std::lock_guard<std::mutex> lock(timesMutex);
                latencies.push_back(
                    std::chrono::duration<double, std::milli>(motionOn - firstMovingFrame).count());
            }
            moving = false;
            // Waits for OFF so that the next crossing can bring a fresh ON; after 30 s it goes on
            // regardless. The extra second lets the stream send still frames, which makes the next
            // crossing start from its first picture.
            waitUntil([] { return motionOffSeen; }, std::chrono::seconds(30));
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        std::sort(latencies.begin(), latencies.end());
        // Empty if the first event already timed out, and front() and back() need an element.
        if (!latencies.empty())
            std::printf(
                "first moving frame to motion ON: %zu events, min %.0f ms, median %.0f ms, max %.0f ms\n",
                latencies.size(), latencies.front(), latencies[latencies.size() / 2], latencies.back());
    }
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
    // Must come before the server stops, as it is what ends a stream loop whose client is still
    // connected.
    stopping = true;
    server.stop();
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, true);
    mosquitto_destroy(client);
    return 0;
}
