#include "web/StreamHub.h"

#include "web/Messages.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace Web
{
namespace
{
// Pictures about this often while the camera gives nothing, so that a
// client sees that the stream lives and that the camera does not.
constexpr std::chrono::milliseconds noSignalPeriod(1000);
} // namespace

StreamHub::Client::Client(StreamHub& hub) : _hub(hub) {}

StreamHub::Client::~Client()
{
    std::lock_guard<std::mutex> lock(_hub._mutex);
    --_hub._clients;
    _hub._changed.notify_all();
}

StreamHub::StreamHub(Camera::Feed& feed, int fps, Poco::Logger& logger)
    : _feed(feed), _period(std::chrono::microseconds(1000000 / std::max(fps, 1))), _logger(logger),
      _thread([this] { run(); })
{
}

StreamHub::~StreamHub()
{
    stop();
    _thread.join();
}

std::unique_ptr<StreamHub::Client> StreamHub::join()
{
    std::lock_guard<std::mutex> lock(_mutex);
    ++_clients;
    _changed.notify_all();
    return std::unique_ptr<Client>(new Client(*this));
}

std::optional<StreamHub::Picture> StreamHub::next(std::uint64_t after, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(_mutex);
    _changed.wait_for(lock, timeout, [&] { return _stopping || _latest.sequence > after; });
    if (_stopping || _latest.sequence <= after)
        return std::nullopt;
    return _latest;
}

void StreamHub::stop()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _stopping = true;
    _changed.notify_all();
}

bool StreamHub::stopping() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _stopping;
}

int StreamHub::clients() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _clients;
}

std::uint64_t StreamHub::published() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _latest.sequence;
}

std::shared_ptr<const std::vector<unsigned char>> StreamHub::noSignal()
{
    static const std::shared_ptr<const std::vector<unsigned char>> picture = []
    {
        cv::Mat image(480, 640, CV_8UC3, cv::Scalar(40, 40, 40));
        const std::string text = Messages::noSignal;
        int baseline = 0;
        const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 2.0, 3, &baseline);
        cv::putText(image, text, cv::Point((image.cols - size.width) / 2, (image.rows + size.height) / 2),
                    cv::FONT_HERSHEY_SIMPLEX, 2.0, cv::Scalar(220, 220, 220), 3, cv::LINE_AA);
        auto jpeg = std::make_shared<std::vector<unsigned char>>();
        cv::imencode(".jpg", image, *jpeg);
        return jpeg;
    }();
    return picture;
}

void StreamHub::publish(Poco::Timestamp captured, std::shared_ptr<const std::vector<unsigned char>> jpeg)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _latest.sequence += 1;
    _latest.captured = captured;
    _latest.jpeg = std::move(jpeg);
    _changed.notify_all();
}

void StreamHub::run()
{
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;)
    {
        _changed.wait(lock, [this] { return _stopping || _clients > 0; });
        if (_stopping)
            return;
        lock.unlock();
        {
            const auto hold = _feed.hold();
            std::uint64_t lastFrame = 0;
            auto lastSent = std::chrono::steady_clock::now() - noSignalPeriod;
            for (;;)
            {
                {
                    std::lock_guard<std::mutex> check(_mutex);
                    if (_stopping || _clients == 0)
                        break;
                }
                const Camera::FramePtr frame = _feed.next(lastFrame, std::chrono::milliseconds(250));
                const auto now = std::chrono::steady_clock::now();
                if (!frame)
                {
                    // A slow source, or one still opening, is no lost one.
                    if (now - lastSent >= noSignalPeriod &&
                        _feed.state().kind == Camera::FeedState::Kind::Lost)
                    {
                        publish(Poco::Timestamp(), noSignal());
                        lastSent = now;
                    }
                    continue;
                }
                lastFrame = frame->number();
                try
                {
                    // Shares the frame's own JPEG: the bytes live as long as
                    // a client still sends them.
                    publish(frame->captured(),
                            std::shared_ptr<const std::vector<unsigned char>>(frame, &frame->jpeg()));
                    lastSent = now;
                }
                catch (const Poco::Exception& exc)
                {
                    _logger.log(exc);
                }
                // At most fps pictures a second, whatever the camera gives.
                std::unique_lock<std::mutex> pause(_mutex);
                _changed.wait_until(pause, now + _period, [this] { return _stopping || _clients == 0; });
            }
        }
        lock.lock();
    }
}
} // namespace Web
