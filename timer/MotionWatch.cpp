#include "timer/MotionWatch.h"

#include "camera/Overlay.h"
#include "camera/Pace.h"
#include "media/AtomicFile.h"
#include "media/FrameTime.h"
#include "media/MjpegAviWriter.h"
#include "timer/Messages.h"
#include "timer/Spawn.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/NumberFormatter.h>
#include <Poco/StringTokenizer.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Timer
{
namespace
{
Poco::Timespan seconds(double s)
{
    return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(std::llround(s * 1e6)));
}

std::string stamp(const Poco::Timestamp& time)
{
    return Poco::DateTimeFormatter::format(time, "%Y%m%dT%H%M%S");
}

std::string readable(const Poco::Timestamp& time)
{
    return Poco::DateTimeFormatter::format(time, "%Y-%m-%d %H:%M:%S UTC");
}
} // namespace

namespace
{
// Grey levels at which a pixel of the background is taken as clipped.
constexpr int clippedBelow = 8;
constexpr int clippedAbove = 247;
} // namespace

namespace
{
// Runs of a fixed length: loops the compiler turns into vector code at -O2,
// which it does not for a length known only at run time.
constexpr int blurRun = 16;

void columnSums(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b,
                const std::uint8_t* __restrict c, const std::uint8_t* __restrict d,
                const std::uint8_t* __restrict e, std::uint16_t* __restrict sums, int count)
{
    for (int x = 0; x < count; ++x)
        sums[x] = static_cast<std::uint16_t>(a[x] + e[x] + 4 * (b[x] + d[x]) + 6 * c[x]);
}

// At most 255 * 256 before the rounding: the sums stay within 16 bits.
void rowSums(const std::uint16_t* __restrict sums, std::uint8_t* __restrict out, int count)
{
    for (int x = 0; x < count; ++x)
        out[x] = static_cast<std::uint8_t>(
            (sums[x] + sums[x + 4] + 4u * (sums[x + 1] + sums[x + 3]) + 6u * sums[x + 2] + 128u) >> 8);
}
} // namespace

void blur5x5(const cv::Mat& picture, cv::Mat& blurred, std::vector<std::uint16_t>& sums)
{
    CV_Assert(picture.type() == CV_8UC1 && picture.data != blurred.data);
    const int rows = picture.rows;
    const int cols = picture.cols;
    blurred.create(picture.size(), CV_8UC1);
    // Two sums mirrored on either side of the row's.
    sums.resize(static_cast<std::size_t>(cols) + 4);
    std::uint16_t* row = sums.data() + 2;
    const auto mirrored = [](int at, int length)
    { return cv::borderInterpolate(at, length, cv::BORDER_REFLECT_101); };
    const int left[2] = {mirrored(-2, cols), mirrored(-1, cols)};
    const int right[2] = {mirrored(cols, cols), mirrored(cols + 1, cols)};
    for (int y = 0; y < rows; ++y)
    {
        const std::uint8_t* in[5];
        for (int j = 0; j < 5; ++j)
            in[j] = picture.ptr<std::uint8_t>(mirrored(y + j - 2, rows));
        int x = 0;
        for (; x + blurRun <= cols; x += blurRun)
            columnSums(in[0] + x, in[1] + x, in[2] + x, in[3] + x, in[4] + x, row + x, blurRun);
        columnSums(in[0] + x, in[1] + x, in[2] + x, in[3] + x, in[4] + x, row + x, cols - x);
        row[-2] = row[left[0]];
        row[-1] = row[left[1]];
        row[cols] = row[right[0]];
        row[cols + 1] = row[right[1]];
        std::uint8_t* out = blurred.ptr<std::uint8_t>(y);
        for (x = 0; x + blurRun <= cols; x += blurRun)
            rowSums(sums.data() + x, out + x, blurRun);
        rowSums(sums.data() + x, out + x, cols - x);
    }
}

MotionAnalysis::MotionAnalysis(const MotionConfig& config)
    : _threshold(config.threshold), _minArea(config.minArea), _lightChange(config.lightChange),
      _width(std::max(config.width, 16)), _adaptation(std::clamp(config.adaptation, 0.001, 1.0))
{
}

void MotionAnalysis::reset()
{
    _background.release();
}

MotionAnalysis::Result MotionAnalysis::analyse(const cv::Mat& frame)
{
    if (frame.channels() == 3)
        cv::cvtColor(frame, _grey, cv::COLOR_BGR2GRAY);
    else if (frame.channels() == 4)
        cv::cvtColor(frame, _grey, cv::COLOR_BGRA2GRAY);
    else
        _grey = frame;
    if (_grey.cols > _width)
    {
        const int height =
            std::max(1, static_cast<int>(std::lround(double(_grey.rows) * _width / _grey.cols)));
        // Less than halving (what a reduced JPEG decode leaves), interpolation
        // smooths about as much as averaging does, at a fraction of the cost
        // of OpenCV's averaging by a ratio that is not whole (0.3 ms for
        // 384 to 320 wide, against 0.04 ms).
        const int method = _grey.cols < 2 * _width ? cv::INTER_LINEAR : cv::INTER_AREA;
        cv::resize(_grey, _scaled, cv::Size(_width, height), 0, 0, method);
        blur5x5(_scaled, _small, _sums);
    }
    else
        blur5x5(_grey, _small, _sums);

    if (_background.empty() || _background.size() != _small.size())
    {
        _small.convertTo(_background, CV_32F);
        _small.copyTo(_reference);
        return {Verdict::First, 0};
    }

    // Match the background's brightness and contrast to the frame's (a
    // least-squares line through the pixel pairs) before comparing, so that
    // the camera's exposure control and slow light changes are not motion.
    // Only where the line explains the frame (they correlate strongly): a
    // new view must not be fitted away. A flat scene gets its brightness
    // matched alone.
    cv::Scalar frameMean, frameDeviation, backgroundMean, backgroundDeviation;
    cv::meanStdDev(_small, frameMean, frameDeviation);
    cv::meanStdDev(_reference, backgroundMean, backgroundDeviation);
    double gain = 1;
    double offset = frameMean[0] - backgroundMean[0];
    if (backgroundDeviation[0] > 2 && frameDeviation[0] > 2)
    {
        const double covariance =
            _small.dot(_reference) / double(_small.total()) - frameMean[0] * backgroundMean[0];
        const double correlation = covariance / (frameDeviation[0] * backgroundDeviation[0]);
        if (correlation >= 0.8)
        {
            gain = std::clamp(covariance / (backgroundDeviation[0] * backgroundDeviation[0]), 0.5, 2.0);
            offset = frameMean[0] - gain * backgroundMean[0];
        }
        else
            offset = 0;
    }
    _reference.convertTo(_matched, CV_8U, gain, offset);
    cv::absdiff(_small, _matched, _difference);
    cv::threshold(_difference, _difference, _threshold, 255, cv::THRESH_BINARY);
    // After a step of light (the mean moved by more than a changed pixel
    // does), where the background is black or white, the step clipped it and
    // left nothing to compare with (a lamp switched on shows what the dark
    // of the room hid): such pixels are no motion, and the background takes
    // them from the frame below. A black object in the frame still counts.
    const bool lightStep = std::abs(frameMean[0] - backgroundMean[0]) > _threshold;
    if (lightStep)
    {
        _unknown = (_reference <= clippedBelow) | (_reference >= clippedAbove);
        _difference.setTo(0, _unknown);
    }
    const double changed = 100.0 * cv::countNonZero(_difference) / double(_difference.total());
    if (changed > _lightChange)
    {
        _small.convertTo(_background, CV_32F);
        _small.copyTo(_reference);
        return {Verdict::LightChange, changed};
    }
    // The background takes the light it was matched to at once, before it
    // adapts: blending the old light into the new one would leave, frame
    // after frame, a background no line fits where the step clipped (the
    // dark of a room whose lamp went off), and that would look like motion.
    if (lightStep)
    {
        _background.convertTo(_background, CV_32F, gain, offset);
        cv::max(_background, 0.0, _background);
        cv::min(_background, 255.0, _background);
    }
    cv::accumulateWeighted(_small, _background, _adaptation);
    if (lightStep)
    {
        _small.convertTo(_frame, CV_32F);
        _frame.copyTo(_background, _unknown);
    }
    _background.convertTo(_reference, CV_8U);
    return {changed >= _minArea ? Verdict::Motion : Verdict::Still, changed};
}

MotionAnalysis::Result MotionAnalysis::analyse(const Camera::Frame& frame)
{
    // Decoded into the same buffer every frame: no allocation, and no fresh
    // pages for the kernel to map each time.
    const cv::Mat picture = frame.reduced(_width, true, _decoded);
    if (picture.empty())
        throw Poco::DataFormatException(Messages::motionNotDecoded);
    return analyse(picture);
}

MotionWatch::MotionWatch(MotionConfig config, Poco::Logger& logger)
    : _config(std::move(config)), _logger(logger), _analysis(_config)
{
    if (_config.minFree)
        _guard.emplace(*_config.minFree, _config.disk, _guardLog);
}

MotionWatch::~MotionWatch()
{
    stop();
    reap(true);
}

void MotionWatch::push(const Camera::FramePtr& frame)
{
    reap(false);
    if (!frame || frame->size().empty())
        return;
    if (_cameraLost)
    {
        _cameraLost = false;
        _held.clear();
    }
    const Poco::Timestamp time = frame->captured();
    const MotionAnalysis::Result result = _analysis.analyse(*frame);
    const bool motion = result.verdict == MotionAnalysis::Verdict::Motion;

    KeptPtr kept;
    try
    {
        kept = std::make_shared<const Kept>(
            Kept{time, frame->size(), frame->sharedSource(), !frame->compressed(), frame->quality()});
    }
    catch (const Poco::Exception& e)
    {
        // Analysed, but neither in a clip nor a picture.
        _logger.error(std::string(Messages::motionError) + e.displayText());
    }

    if (motion)
    {
        if (_run++ == 0)
        {
            _runStart = time;
            _runBest.reset();
            _runBestChanged = 0;
        }
        if (kept && result.changed > _runBestChanged)
        {
            _runBest = kept;
            _runBestChanged = result.changed;
        }
    }
    else
        _run = 0;

    if (kept)
        _held.push_back(kept);
    if (!_event)
    {
        if (motion && _run >= _config.frames)
            begin(time, frame->size());
        else
        {
            // Keep the pre-roll of a run of motion that may become an event.
            const Poco::Timestamp from = (_run > 0 ? _runStart : time) - seconds(_config.pre);
            while (!_held.empty() && _held.front()->time < from)
                _held.pop_front();
            return;
        }
    }
    else if (motion)
    {
        _event->last = time;
        if (kept && result.changed > _event->largest)
        {
            _event->largest = result.changed;
            _best = kept;
        }
    }

    const Poco::Timestamp until = _event->last + seconds(_config.post);
    while (!_held.empty() && _held.front()->time <= until)
    {
        write(*_held.front());
        _held.pop_front();
    }
    // A post-roll longer than the gap keeps the event open until it is written.
    if (time - _event->last >= seconds(std::max(_config.gap, _config.post)).totalMicroseconds())
        end("");
}

void MotionWatch::lost(const std::string& reason)
{
    if (_event)
        end(std::string(Messages::motionCameraLost) + reason);
    _cameraLost = true;
    _analysis.reset();
    _run = 0;
    _held.clear();
}

void MotionWatch::finish()
{
    if (_event)
        end(Messages::motionWatchStopped);
}

void MotionWatch::begin(const Poco::Timestamp& time, cv::Size size)
{
    Event event;
    event.first = _runStart;
    event.last = time;
    event.largest = _runBestChanged;
    _best = _runBest;
    _event = event;
    _clipSize = size;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _summary.inEvent = true;
        _summary.eventFirst = event.first;
    }
    _logger.information(Messages::motionEventStarted + readable(event.first));

    const Poco::Timestamp from = event.first - seconds(_config.pre);
    while (!_held.empty() && _held.front()->time < from)
        _held.pop_front();
    _clipClosed = false;
    try
    {
        if (!_config.path.empty())
            Poco::File(_config.path).createDirectories();
        if (!room(_held.empty() ? 0 : _held.front()->jpeg->size()))
            return;
        _clipFile = std::make_unique<AtomicFile::Temporary>(_config.path + "clip.avi");
        _writer = std::make_unique<MjpegAviWriter>(_clipFile->name(), _config.fps, _clipSize.width,
                                                   _clipSize.height);
    }
    catch (const Poco::Exception& e)
    {
        fail(e.displayText());
    }
}

bool MotionWatch::room(std::uint64_t bytes)
{
    if (!_guard)
        return true;
    // The frame, the clip's index entries so far and its closing, what the
    // writer may hold in memory yet, and the event's picture, which is kept
    // whatever becomes of the clip.
    const std::uint64_t picture = _best ? _best->jpeg->size() : bytes;
    const std::uint64_t index =
        16ull * ((_writer ? _writer->frames() : 0) + 1) + 4096 + MjpegAviWriter::bufferSize;
    if (fits(bytes + 8 + FrameTime::chunkSize + index + picture))
        return true;
    if (!_clipClosed)
    {
        _clipClosed = true;
        _logger.warning(Messages::motionClipClosed + std::to_string(_writer ? _writer->frames() : 0) +
                        Messages::motionClipClosedFrames + _guard->refusal());
    }
    return false;
}

bool MotionWatch::fits(std::uint64_t bytes)
{
    const std::string dir = _config.path.empty() ? "." : _config.path;
    if (!_config.makeRoom)
        return _guard->fits(dir, bytes);
    // Loop recording frees the oldest events until the space kept free is
    // free twice over, not only to the line: a timelapse on the same card
    // never makes room of its own, and a card held at the line would refuse
    // its pictures and its video's growth between two writes of the watch.
    const std::uint64_t reserve = _guard->kept(dir);
    if (_guard->fits(dir, bytes + reserve))
        return true;
    const std::string runningFrom = _event ? stamp(_event->first) : std::string();
    _config.makeRoom(runningFrom, [&] { return _guard->fits(dir, bytes + reserve); });
    return _guard->fits(dir, bytes);
}

// The clip of what was recorded, under its final name, while the event goes
// on without it.
void MotionWatch::closeClip()
{
    if (_writer && _writer->frames() > 0)
        commitClip();
    _writer.reset();
    _clipFile.reset();
}

// Finishes the clip and gives it its name after the event's first and last
// motion.
void MotionWatch::commitClip()
{
    Event& event = *_event;
    const std::string clip = _config.path + stamp(event.first) + " - " + stamp(event.last) + ".avi";
    try
    {
        event.clipFrames = _writer->frames();
        _writer->finish();
        _writer.reset();
        _clipFile->commit(clip, Messages::motionClip);
        event.clip = clip;
    }
    catch (const Poco::Exception& e)
    {
        fail(e.displayText());
    }
}

void MotionWatch::write(const Kept& frame)
{
    // A camera that came back at another size cannot go on in this clip.
    if (!_writer || frame.size != _clipSize)
        return;
    try
    {
        if (!room(frame.jpeg->size()))
        {
            closeClip();
            return;
        }
        _writer->write(frame.jpeg->data(), frame.jpeg->size(), frame.time.epochMicroseconds());
    }
    catch (const Poco::Exception& e)
    {
        fail(e.displayText());
    }
}

std::vector<unsigned char> MotionWatch::picture(const Kept& frame)
{
    if (frame.dated)
        return *frame.jpeg;
    cv::Mat image;
    std::vector<unsigned char> jpeg;
    try
    {
        image = cv::imdecode(*frame.jpeg, cv::IMREAD_COLOR);
        if (!image.empty())
        {
            Overlay().putDateOnPicture(image, frame.time);
            std::vector<int> params;
            if (frame.quality > 0)
                params = {cv::IMWRITE_JPEG_QUALITY, frame.quality};
            if (cv::imencode(".jpg", image, jpeg, params))
                return jpeg;
        }
    }
    catch (const cv::Exception&)
    {
    }
    throw Poco::WriteFileException(Messages::motionPicture, Messages::motionNotDecoded);
}

void MotionWatch::fail(const std::string& error)
{
    if (_event && _event->error.empty())
        _event->error = error;
    _writer.reset();
    _clipFile.reset(); // removes the temporary file
}

void MotionWatch::end(const std::string& why)
{
    Event& event = *_event;
    if (_writer)
        commitClip();
    _writer.reset();
    _clipFile.reset();
    if (_best)
    {
        const std::string picture = _config.path + "IMG_" + stamp(_best->time) + "Z.jpg";
        try
        {
            if (!_config.path.empty())
                Poco::File(_config.path).createDirectories();
            if (_guard && !fits(_best->jpeg->size()))
                throw Poco::WriteFileException(picture, _guard->refusal());
            AtomicFile::write(picture, MotionWatch::picture(*_best), Messages::motionPicture);
            event.picture = picture;
        }
        catch (const Poco::Exception& e)
        {
            if (event.error.empty())
                event.error = e.displayText();
        }
    }

    std::string line = Messages::motionEventEnded + readable(event.first) + ", " +
                       Poco::NumberFormatter::format(double((event.last - event.first)) / 1e6, 1) + " s, " +
                       Messages::motionLargest + Poco::NumberFormatter::format(event.largest, 1) + "%";
    if (!event.picture.empty())
        line += ", " + event.picture;
    if (!event.clip.empty())
        line += ", " + event.clip + " (" + std::to_string(event.clipFrames) + " frames)";
    if (!why.empty())
        line += "; " + why;
    if (event.error.empty())
        _logger.information(line);
    else
        _logger.error(line + "; " + Messages::motionError + event.error);

    if (event.error.empty() && !_config.onEvent.empty())
        runCommand(event.clip, event.picture);
    if (_config.finished)
    {
        if (!event.picture.empty())
            _config.finished->finished(FinishedKind::event, event.picture);
        if (!event.clip.empty())
            _config.finished->finished(FinishedKind::event, event.clip);
    }

    {
        std::lock_guard<std::mutex> lock(_mutex);
        _summary.inEvent = false;
        ++_summary.events;
        _summary.last = event;
    }
    _event.reset();
    _best.reset();
}

void MotionWatch::runCommand(const std::string& clip, const std::string& picture)
{
    const Poco::StringTokenizer words(_config.onEvent, " \t", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    if (words.count() == 0)
        return;
    std::vector<std::string> args(words.begin(), words.end());
    args.push_back(clip);
    args.push_back(picture);
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    Spawn child;
    pid_t pid = -1;
    const int error = child.spawn(pid, argv.data());
    if (error != 0)
        _logger.error(Messages::motionCommandFailed + _config.onEvent + ": " + std::strerror(error));
    else
        _commands.push_back({pid, _config.onEvent});
}

void MotionWatch::reap(bool last)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(last ? 2 : 0);
    while (!_commands.empty())
    {
        for (auto it = _commands.begin(); it != _commands.end();)
        {
            int status = 0;
            const pid_t done = ::waitpid(it->pid, &status, WNOHANG);
            if (done == 0 || (done < 0 && errno == EINTR))
            {
                ++it;
                continue;
            }
            if (done == it->pid && WIFEXITED(status) && WEXITSTATUS(status) != 0)
                _logger.error(Messages::motionCommandFailed + it->line + ": " + Messages::motionExitStatus +
                              std::to_string(WEXITSTATUS(status)));
            else if (done == it->pid && WIFSIGNALED(status))
                _logger.error(Messages::motionCommandFailed + it->line + ": " + Messages::motionSignal +
                              std::to_string(WTERMSIG(status)));
            it = _commands.erase(it);
        }
        if (_commands.empty() || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void MotionWatch::start(Camera::Feed& feed)
{
    std::lock_guard<std::mutex> lock(_threadMutex);
    if (_thread.joinable())
        return;
    _stopping = false;
    {
        std::lock_guard<std::mutex> summary(_mutex);
        _summary.running = true;
    }
    _thread = std::thread([this, &feed] { run(feed); });
}

void MotionWatch::stop()
{
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(_threadMutex);
        _stopping = true;
        thread = std::move(_thread);
    }
    _wake.notify_all();
    if (thread.joinable())
        thread.join();
    {
        std::lock_guard<std::mutex> summary(_mutex);
        _summary.running = false;
    }
    finish();
}

void MotionWatch::run(Camera::Feed& feed)
{
    const auto period = std::chrono::microseconds(1000000 / std::max(_config.fps, 1));
    const std::unique_ptr<Camera::Feed::Hold> hold = feed.hold();
    std::uint64_t after = 0;
    Camera::Pace pace(period);
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(_threadMutex);
            if (_stopping)
                break;
        }
        // Short waits, so that stop() is not held up by a camera that gives nothing.
        Camera::FramePtr frame = feed.next(after, std::chrono::milliseconds(250));
        if (!frame)
        {
            const Camera::FeedState state = feed.state();
            if (state.kind == Camera::FeedState::Kind::Lost)
                lost(state.reason);
            reap(false);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto when = pace.when(now);
        if (when > now)
        {
            // At most fps frames a second: one well ahead of its time waits
            // for it, and the newest then goes.
            {
                std::unique_lock<std::mutex> lock(_threadMutex);
                if (_wake.wait_until(lock, when, [this] { return _stopping; }))
                    break;
            }
            if (Camera::FramePtr newest = feed.latest())
                frame = std::move(newest);
        }
        pace.sent(std::chrono::steady_clock::now());
        after = frame->number();
        try
        {
            push(frame);
        }
        catch (const std::exception& e)
        {
            // An analysis that fails on one odd frame must not end the watch.
            _logger.error(std::string(Messages::motionError) + e.what());
        }
    }
}

MotionWatch::Summary MotionWatch::summary() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _summary;
}
} // namespace Timer
