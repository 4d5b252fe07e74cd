#include "web/StreamHub.h"

#include "web/Messages.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace Web
{
namespace
{
// Pictures about this often while the camera gives nothing, so that a
// client sees that the stream lives and that the camera does not.
constexpr std::chrono::milliseconds noSignalPeriod(1000);
} // namespace

StreamHub::Client::Client(StreamHub& hub, int width) : _hub(hub), _width(width), _pace(hub._period) {}

StreamHub::Client::~Client()
{
    std::lock_guard<std::mutex> lock(_hub._mutex);
    --_hub._clients;
    const auto channel = _hub._channels.find(_width);
    if (channel != _hub._channels.end() && --channel->second.clients == 0)
        _hub._channels.erase(channel);
    _hub._changed.notify_all();
}

StreamHub::StreamHub(Camera::Feed& feed, int fps, bool band, Poco::Logger& logger)
    : _feed(feed), _period(std::chrono::microseconds(1000000 / std::max(fps, 1))), _band(band),
      _logger(logger), _thread([this] { run(); })
{
}

StreamHub::~StreamHub()
{
    stop();
    _thread.join();
}

std::unique_ptr<StreamHub::Client> StreamHub::join(int width)
{
    if (width != 0 && (width < minWidth || width > maxWidth))
        throw Poco::InvalidArgumentException(Messages::badStreamWidth, std::to_string(width));
    std::lock_guard<std::mutex> lock(_mutex);
    ++_clients;
    ++_channels[width].clients;
    _changed.notify_all();
    return std::unique_ptr<Client>(new Client(*this, width));
}

std::optional<StreamHub::Picture> StreamHub::next(std::uint64_t after, std::chrono::milliseconds timeout,
                                                  int width)
{
    std::unique_lock<std::mutex> lock(_mutex);
    auto newer = [&]() -> const Picture*
    {
        const auto channel = _channels.find(width);
        if (channel == _channels.end() || channel->second.latest.sequence <= after)
            return nullptr;
        return &channel->second.latest;
    };
    _changed.wait_for(lock, timeout, [&] { return _stopping || newer(); });
    const Picture* picture = newer();
    if (_stopping || !picture)
        return std::nullopt;
    return *picture;
}

std::optional<StreamHub::Picture> StreamHub::next(Client& client, std::chrono::milliseconds timeout)
{
    if (!direct(client._width))
    {
        auto picture = next(client._sequence, timeout, client._width);
        if (picture)
            client._sequence = picture->sequence;
        return picture;
    }
    Camera::FramePtr frame = _feed.next(client._frame, timeout);
    const auto now = std::chrono::steady_clock::now();
    if (!frame)
    {
        // A slow source, or one still opening, is no lost one.
        if (now - client._sent < noSignalPeriod || _feed.state().kind != Camera::FeedState::Kind::Lost ||
            stopping())
            return std::nullopt;
        client._sent = now;
        return Picture{++client._sequence, Poco::Timestamp(), noSignal()};
    }
    const auto when = client._pace.when(now);
    if (when > now)
    {
        // At most fps pictures a second, whatever the camera gives: a frame
        // well ahead of its time waits for it, and the newest then goes.
        {
            std::unique_lock<std::mutex> pause(_mutex);
            if (_changed.wait_until(pause, when, [this] { return _stopping; }))
                return std::nullopt;
        }
        if (Camera::FramePtr newest = _feed.latest())
            frame = std::move(newest);
    }
    if (stopping())
        return std::nullopt;
    client._frame = frame->number();
    client._sent = std::chrono::steady_clock::now();
    client._pace.sent(client._sent);
    try
    {
        // A camera of pixels has the frame encoded here, once for everyone.
        const Jpeg jpeg(frame, &frame->source());
        return Picture{++client._sequence, frame->captured(), jpeg};
    }
    catch (const Poco::Exception& exc)
    {
        _logger.log(exc);
        return std::nullopt;
    }
}

bool StreamHub::fedByHub() const
{
    for (const auto& channel : _channels)
    {
        if (!direct(channel.first))
            return true;
    }
    return false;
}

std::vector<int> StreamHub::hubWidths() const
{
    std::vector<int> widths;
    std::lock_guard<std::mutex> lock(_mutex);
    for (const auto& channel : _channels)
    {
        if (!direct(channel.first))
            widths.push_back(channel.first);
    }
    return widths;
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
    return _published;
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

void StreamHub::publish(int width, Poco::Timestamp captured, Jpeg jpeg)
{
    std::lock_guard<std::mutex> lock(_mutex);
    const auto channel = _channels.find(width);
    if (channel == _channels.end())
        return;
    Picture& latest = channel->second.latest;
    latest.sequence += 1;
    latest.captured = captured;
    latest.jpeg = std::move(jpeg);
    ++_published;
    _changed.notify_all();
}

StreamHub::Jpeg StreamHub::scaled(const Camera::Frame& frame, int width) const
{
    // The band is drawn at the full size, where it is made once for every
    // user of the frame; the source's JPEG alone decodes at a reduced scale.
    cv::Mat image;
    if (_band || !frame.compressed())
        image = frame.dated();
    else
        image = frame.reduced(width, false);
    if (image.empty())
        throw Poco::WriteFileException(Messages::noFrame, Messages::jpegNotDecoded);
    if (image.cols > width)
    {
        const int height =
            std::max(1, static_cast<int>(std::lround(double(image.rows) * width / image.cols)));
        // Less than halving (what a reduced decode leaves), interpolation
        // looks as smooth as averaging at a fraction of its cost for a ratio
        // that is not whole.
        const int method = image.cols < 2 * width ? cv::INTER_LINEAR : cv::INTER_AREA;
        cv::Mat small;
        cv::resize(image, small, cv::Size(width, height), 0, 0, method);
        image = small;
    }
    std::vector<int> params;
    if (frame.quality() > 0)
        params = {cv::IMWRITE_JPEG_QUALITY, frame.quality()};
    auto jpeg = std::make_shared<std::vector<unsigned char>>();
    if (!cv::imencode(".jpg", image, *jpeg, params))
        throw Poco::WriteFileException(Messages::noFrame, Messages::jpegNotEncoded);
    return jpeg;
}

void StreamHub::send(const Camera::FramePtr& frame)
{
    for (const int width : hubWidths())
    {
        try
        {
            // The full picture, and a width at or above it, share the
            // frame's bytes: they live as long as a client still sends them.
            if (width == 0 || width >= frame->size().width)
                publish(width, frame->captured(), Jpeg(frame, _band ? &frame->jpeg() : &frame->source()));
            else
                publish(width, frame->captured(), scaled(*frame, width));
        }
        catch (const Poco::Exception& exc)
        {
            _logger.log(exc);
        }
        catch (const cv::Exception& exc)
        {
            // A frame the image library cannot scale is skipped, not the end
            // of the live view.
            _logger.error(exc.what());
        }
    }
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
            Camera::Pace pace(_period);
            for (;;)
            {
                {
                    // While every client takes its frames from the feed, the
                    // hub only keeps the feed open.
                    std::unique_lock<std::mutex> check(_mutex);
                    _changed.wait(check, [this] { return _stopping || _clients == 0 || fedByHub(); });
                    if (_stopping || _clients == 0)
                        break;
                }
                Camera::FramePtr frame = _feed.next(lastFrame, std::chrono::milliseconds(250));
                const auto now = std::chrono::steady_clock::now();
                if (!frame)
                {
                    // A slow source, or one still opening, is no lost one.
                    if (now - lastSent >= noSignalPeriod &&
                        _feed.state().kind == Camera::FeedState::Kind::Lost)
                    {
                        for (const int width : hubWidths())
                            publish(width, Poco::Timestamp(), noSignal());
                        lastSent = now;
                    }
                    continue;
                }
                const auto when = pace.when(now);
                if (when > now)
                {
                    // At most fps pictures a second, whatever the camera
                    // gives: a frame well ahead of its time waits for it,
                    // and the newest then goes.
                    {
                        std::unique_lock<std::mutex> pause(_mutex);
                        if (_changed.wait_until(pause, when, [this] { return _stopping || _clients == 0; }))
                            continue;
                    }
                    if (Camera::FramePtr newest = _feed.latest())
                        frame = std::move(newest);
                }
                lastFrame = frame->number();
                send(frame);
                lastSent = std::chrono::steady_clock::now();
                pace.sent(lastSent);
            }
        }
        lock.lock();
    }
}
} // namespace Web
