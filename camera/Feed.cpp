#include "camera/Feed.h"

#include "camera/Messages.h"
#include "camera/Overlay.h"
#include "media/Jpeg.h"
#include "media/JpegDecoder.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <limits>
#include <optional>

namespace Camera
{
namespace
{
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds firstPause{500};
// A camera is back within about this long of its return; an open that fails
// at once costs next to nothing, so there is no need to wait longer.
constexpr milliseconds longestPause{1000};
// Failed reads in a row that a live camera which gave frames is allowed (a
// garbled frame of a network camera), within the timeout, before it is lost.
constexpr int toleratedBadReads = 5;
// A source that is not live is read at its own rate, or at this one when it
// does not say.
constexpr double defaultFileFps = 25;
constexpr std::size_t rateWindow = 30;
// Bytes after a JPEG's end marker that are dropped rather than refused.
constexpr int maxPadding = 1024;

std::string describe(milliseconds time)
{
    return std::to_string(time.count()) + " ms";
}
} // namespace

Frame::Frame(cv::Mat image, Poco::Timestamp captured, std::uint64_t number, int quality)
    : _compressed(false), _size(image.size()), _captured(captured), _number(number), _quality(quality),
      _image(std::move(image))
{
}

Frame::Frame(std::vector<unsigned char> jpeg, cv::Size size, Poco::Timestamp captured, std::uint64_t number,
             int quality)
    : _compressed(true), _source(std::make_shared<const std::vector<unsigned char>>(std::move(jpeg))),
      _size(size), _captured(captured), _number(number), _quality(quality)
{
}

const cv::Mat& Frame::image() const
{
    if (_compressed)
        std::call_once(_imageOnce,
                       [this]
                       {
                           try
                           {
                               _image = cv::imdecode(*_source, cv::IMREAD_COLOR);
                           }
                           catch (const cv::Exception&)
                           {
                               _image.release();
                           }
                       });
    return _image;
}

const cv::Mat& Frame::dated() const
{
    std::call_once(_datedOnce,
                   [this]
                   {
                       _dated = image().clone();
                       if (!_dated.empty())
                           Overlay().putDateOnPicture(_dated, _captured);
                   });
    return _dated;
}

const std::vector<unsigned char>& Frame::source() const
{
    return _compressed ? *_source : jpeg();
}

std::shared_ptr<const std::vector<unsigned char>> Frame::sharedSource() const
{
    return _compressed ? _source : std::make_shared<const std::vector<unsigned char>>(jpeg());
}

cv::Mat Frame::reduced(int width, bool grey) const
{
    cv::Mat buffer;
    return reduced(width, grey, buffer);
}

cv::Mat Frame::reduced(int width, bool grey, cv::Mat& buffer) const
{
    // The feed checked the frame against the camera's budget when it came.
    if (_compressed)
        return Jpeg::decodeScaled(_source->data(), _source->size(), width, grey,
                                  std::numeric_limits<unsigned long long>::max(), buffer)
                   ? buffer
                   : cv::Mat();
    if (!grey || image().channels() == 1)
        return image();
    cv::cvtColor(image(), buffer, image().channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
    return buffer;
}

const std::vector<unsigned char>& Frame::jpeg() const
{
    std::call_once(_jpegOnce,
                   [this]
                   {
                       std::vector<int> params;
                       if (_quality > 0)
                           params = {cv::IMWRITE_JPEG_QUALITY, _quality};
                       bool encoded = false;
                       try
                       {
                           // A compressed frame that does not decode has
                           // nothing to encode.
                           encoded = !dated().empty() && cv::imencode(".jpg", dated(), _jpeg, params);
                       }
                       catch (const cv::Exception&)
                       {
                       }
                       // A failed encode throws out of call_once, so the next
                       // caller tries again.
                       if (!encoded)
                           throw Poco::WriteFileException(Messages::pictureNotSaved, "JPEG encoder failed");
                   });
    return _jpeg;
}

Feed::Hold::Hold(Feed& feed) : _feed(feed) {}

Feed::Hold::~Hold()
{
    _feed.release();
}

Feed::Feed(Settings settings, milliseconds timeout, Poco::Logger& logger)
    : _settings(std::move(settings)), _timeout(timeout), _live(isLive(_settings.source)), _logger(logger),
      _pixelBudget(_settings.pixelBudget())
{
    // A camera's password stays out of logs, status lines and pages.
    _state.source = shown(_settings.source);
}

Feed::~Feed()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    _changed.notify_all();
    if (_thread.joinable())
        _thread.join();
}

void Feed::startThread()
{
    if (!_thread.joinable())
        _thread = std::thread(&Feed::run, this);
}

std::unique_ptr<Feed::Hold> Feed::hold()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_holders;
        startThread();
    }
    _changed.notify_all();
    return std::unique_ptr<Hold>(new Hold(*this));
}

void Feed::release()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        --_holders;
    }
    _changed.notify_all();
}

bool Feed::wanted() const
{
    return _holders > 0 || _shots > 0;
}

FramePtr Feed::shot(milliseconds settle)
{
    std::unique_lock<std::mutex> lock(_mutex);
    // While it is held and lost, the capture thread is already trying to get
    // it back; a second open would only be refused.
    if (_holders > 0 && _state.kind == FeedState::Kind::Lost)
        throw Poco::ApplicationException(Messages::cameraNotOpened);

    const std::uint64_t failures = _failures;
    const bool opening = !_capturing;
    std::uint64_t after = _latest ? _latest->number() : 0;
    ++_shots;
    ++_shotRequests;
    startThread();
    _changed.notify_all();
    struct Leave
    {
        Feed& feed;
        ~Leave()
        {
            --feed._shots;
            feed._changed.notify_all();
        }
    } leave{*this};

    // Waits for a frame numbered above after; false when the camera failed,
    // or opened and gave none in time.
    auto fresh = [&]
    {
        std::optional<Clock::time_point> deadline;
        while (true)
        {
            if (_stopping || _failures != failures)
                return false;
            if (_latest && _latest->number() > after)
                return true;
            if (_capturing && !deadline)
                deadline = Clock::now() + _timeout;
            if (deadline)
            {
                if (_changed.wait_until(lock, *deadline) == std::cv_status::timeout && _capturing &&
                    !(_latest && _latest->number() > after))
                {
                    markLost("no frame for " + describe(_timeout));
                    return false;
                }
            }
            else
                _changed.wait(lock);
        }
    };

    if (!fresh())
    {
        // A camera that opened for this shot and gave nothing leaves the
        // shot without a frame; one that did not open, or that others hold
        // and lost, is not there.
        if (_state.reason.rfind(Messages::cameraNotOpened, 0) == 0)
            throw Poco::ApplicationException(_state.reason); // with why, when it is known
        if (_holders > 0)
            throw Poco::ApplicationException(Messages::cameraNotOpened);
        return nullptr;
    }
    if (opening && !(settle.count() > 0 && _live))
    {
        // The first frame after the open and its warm-up is the shot's,
        // however late this thread wakes to take it: a file or sequence
        // moves on meanwhile.
        if (_sessionFirst && _sessionFirst->number() > after)
            return _sessionFirst;
    }
    if (opening && settle.count() > 0 && _live)
    {
        // The camera keeps streaming meanwhile, so its exposure settles on
        // real frames.
        _changed.wait_for(lock, settle, [this] { return _stopping; });
        after = _latest->number();
        if (!fresh())
            return nullptr;
    }
    return _latest;
}

FramePtr Feed::next(std::uint64_t after, milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(_mutex);
    _changed.wait_for(lock, timeout, [&] { return _stopping || (_latest && _latest->number() > after); });
    if (_latest && _latest->number() > after)
        return _latest;
    // Frames stopped although the camera is open and held: a read that
    // hangs is a lost camera too.
    if (_capturing && _holders > 0 && _state.kind == FeedState::Kind::Open && _latest &&
        _latest->captured().elapsed() >
            std::chrono::duration_cast<std::chrono::microseconds>(_timeout).count())
        markLost("no frame for " + describe(_timeout));
    return nullptr;
}

FramePtr Feed::latest() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _latest;
}

const char* FeedState::name(Kind kind)
{
    switch (kind)
    {
    case Kind::Open:
        return "open";
    case Kind::Lost:
        return "lost";
    case Kind::Closed:
        break;
    }
    return "closed";
}

FeedState Feed::state() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    FeedState state = _state;
    // The capture thread closes the camera a moment after its last user
    // leaves; for everyone else it is closed already.
    if (state.kind == FeedState::Kind::Open && !wanted())
        state.kind = FeedState::Kind::Closed;
    state.fps = 0;
    if (state.kind == FeedState::Kind::Open && _recent.size() > 1 &&
        _recent.back().elapsed() <
            2 * std::chrono::duration_cast<std::chrono::microseconds>(_timeout).count())
    {
        const double seconds = double(_recent.back() - _recent.front()) / Poco::Timestamp::resolution();
        if (seconds > 0)
            state.fps = double(_recent.size() - 1) / seconds;
    }
    return state;
}

int Feed::opens() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _opens;
}

void Feed::markLost(const std::string& reason)
{
    ++_failures;
    if (_state.kind != FeedState::Kind::Lost)
    {
        _state.kind = FeedState::Kind::Lost;
        _state.since = Poco::Timestamp();
    }
    // A camera that was never there is not lost: the shot that found so
    // says it, unless someone holds the camera and waits for it. Frames
    // refused for their size were logged when the first came.
    if (!_lostLogged && reason == Messages::framesOverBudget && _oversizedLogged)
        _lostLogged = true;
    if (!_lostLogged && (_healthy || _holders > 0))
    {
        _logger.warning("Camera lost: " + _state.source + ": " + reason);
        _lostLogged = true;
    }
    _healthy = false;
    _state.reason = reason;
    _changed.notify_all();
}

void Feed::refuseOversized(cv::Size claimed)
{
    ++_state.oversized;
    _lastOversized = Clock::now();
    if (_oversizedLogged)
        return;
    _oversizedLogged = true;
    _logger.warning(Messages::frameRefused + _state.source + Messages::itClaims +
                    std::to_string(claimed.width) + "x" + std::to_string(claimed.height) +
                    Messages::overBudget + std::to_string(_pixelBudget) + Messages::furtherCounted);
}

bool Feed::compressed() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _compressed;
}

void Feed::publish(cv::Mat image, std::vector<unsigned char> jpeg, cv::Size size)
{
    const Poco::Timestamp now;
    const std::uint64_t number = _latest ? _latest->number() + 1 : 1;
    if (jpeg.empty())
        _latest = std::make_shared<const Frame>(std::move(image), now, number, _settings.quality);
    else
        _latest = std::make_shared<const Frame>(std::move(jpeg), size, now, number, _settings.quality);
    ++_state.frames;
    _healthy = true;
    if (_oversizedLogged && Clock::now() - _lastOversized > _timeout)
        _oversizedLogged = false;
    if (_lostLogged)
    {
        _logger.information("Camera back: " + _state.source);
        _lostLogged = false;
    }
    if (_state.kind != FeedState::Kind::Open)
    {
        _state.kind = FeedState::Kind::Open;
        _state.reason.clear();
        _state.since = now;
        _recent.clear();
    }
    _recent.push_back(now);
    if (_recent.size() > rateWindow)
        _recent.erase(_recent.begin());
}

std::string Feed::capture(std::unique_lock<std::mutex>& lock, Source& camera)
{
    double fps = _live ? 0 : camera.fps();
    if (!_live && !(fps >= 1 && fps <= 240))
        fps = defaultFileFps;
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(fps > 0 ? 1 / fps : 0));
    auto due = Clock::now();
    bool any = false;
    int badReads = 0;
    auto lastGood = Clock::now();
    _sessionFirst = nullptr;
    bool published = false;
    while (!_stopping && wanted())
    {
        lock.unlock();
        // Those who wait for a frame are told once the lock is free, so
        // that they do not wake only to wait for it.
        if (published)
            _changed.notify_all();
        published = false;
        cv::Mat image;
        std::vector<unsigned char> bytes;
        cv::Size size;
        bool read = false;
        bool oversized = false;
        try
        {
            read = camera.read(image, bytes) && (!bytes.empty() || !image.empty());
            if (read && !bytes.empty())
            {
                // One that is no whole JPEG (cut short, garbled) is a bad
                // read. Some cameras pad a frame after its end marker.
                for (int padding = 0; padding < maxPadding && bytes.size() > 2 &&
                                      !(bytes[bytes.size() - 2] == 0xFF && bytes.back() == 0xD9);
                     ++padding)
                    bytes.pop_back();
                const auto header = Jpeg::readFrame(bytes.data(), bytes.size());
                read = header.has_value();
                if (read)
                {
                    size = cv::Size(header->width, header->height);
                    // Refused here, before anyone decodes it.
                    oversized =
                        static_cast<unsigned long long>(header->width) * header->height > _pixelBudget;
                    if (!oversized)
                        bytes = Jpeg::withHuffmanTables(std::move(bytes));
                }
            }
            else if (read)
            {
                // The capture library decoded it already; counted all the
                // same, so that nobody works on it further.
                size = image.size();
                oversized = static_cast<unsigned long long>(image.total()) > _pixelBudget;
            }
            read = read && !oversized;
        }
        catch (const cv::Exception&)
        {
            read = false;
        }
        lock.lock();
        if (oversized)
            refuseOversized(size);
        if (!read)
        {
            // A file's frame over the budget is passed over at the file's
            // pace, rather than taken for its end.
            if (oversized && !_live)
            {
                due += period;
                _changed.wait_until(lock, due, [this] { return _stopping; });
                continue;
            }
            // A file that played to its end starts again, as a camera that
            // goes on; one that gave nothing is as lost as a dead camera.
            if (!_live && any)
                return {};
            // One garbled frame is no lost camera.
            if (_live && any && ++badReads < toleratedBadReads && Clock::now() - lastGood < _timeout)
                continue;
            return oversized ? Messages::framesOverBudget : "no frame";
        }
        badReads = 0;
        lastGood = Clock::now();
        any = true;
        publish(std::move(image), std::move(bytes), size);
        published = true;
        if (!_sessionFirst)
            _sessionFirst = _latest;
        if (!_live)
        {
            lock.unlock();
            _changed.notify_all();
            published = false;
            lock.lock();
            due += period;
            _changed.wait_until(lock, due, [this] { return _stopping; });
        }
    }
    if (published)
        _changed.notify_all();
    return {};
}

void Feed::run()
{
    std::unique_lock<std::mutex> lock(_mutex);
    milliseconds pause = firstPause;
    std::uint64_t requestsAtFailure = 0;
    bool failed = false;
    while (true)
    {
        // After a failure without holders, only a shot asked for later opens
        // the camera again: those that saw the failure have given up.
        _changed.wait(lock,
                      [&] {
                          return _stopping || _holders > 0 ||
                                 (_shots > 0 && (!failed || _shotRequests > requestsAtFailure));
                      });
        if (_stopping)
            break;

        ++_opens;
        lock.unlock();
        std::unique_ptr<Source> camera;
        std::string reason = Messages::cameraNotOpened;
        try
        {
            camera = openSource(_settings, int(_timeout.count()));
        }
        catch (const Poco::Exception& e)
        {
            // With its detail, such as a refused redirect.
            reason = e.message();
        }
        lock.lock();

        if (camera)
        {
            _capturing = true;
            _compressed = camera->compressed();
            _changed.notify_all();
            reason = capture(lock, *camera);
            _capturing = false;
            lock.unlock();
            camera.reset();
            lock.lock();
        }
        if (reason.empty())
        {
            failed = false;
            pause = firstPause;
            if (!wanted() && _state.kind == FeedState::Kind::Open)
            {
                _state.kind = FeedState::Kind::Closed;
                _state.since = Poco::Timestamp();
            }
            continue;
        }

        // Frames flowed since the last open: this is a new outage, whose
        // pauses start again from the first.
        if (_sessionFirst)
            pause = firstPause;
        _sessionFirst = nullptr;
        markLost(reason);
        failed = true;
        requestsAtFailure = _shotRequests;
        if (_holders > 0)
        {
            // Pauses grow so that a camera that stays away costs nothing.
            _changed.wait_for(lock, pause, [this] { return _stopping || _holders == 0; });
            pause = std::min(pause * 2, longestPause);
        }
    }
}
} // namespace Camera
