#pragma once

#include "camera/Camera.h"

#include <Poco/Timestamp.h>
#include <opencv2/core/mat.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Poco
{
class Logger;
}

namespace Camera
{
// One captured frame, shared read-only by everyone who takes it. A source
// that delivers Motion-JPEG gives compressed frames: the source's JPEG is
// kept as it came (with the standard Huffman tables inserted when it has
// none) and its pixels are decoded only when someone asks, once. A source
// that delivers pixels gives them. Either way the date band and the dated
// JPEG are made at most once, by the first consumer that asks, however many
// consumers the frame has.
class Frame
{
public:
    // A frame of pixels.
    Frame(cv::Mat image, Poco::Timestamp captured, std::uint64_t number, int quality);
    // A compressed frame: a whole JPEG, which Jpeg::readFrame accepts.
    Frame(std::vector<unsigned char> jpeg, cv::Size size, Poco::Timestamp captured, std::uint64_t number,
          int quality);
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    // Whether the frame is the source's JPEG rather than pixels.
    bool compressed() const { return _compressed; }
    // The size of the picture, known without decoding.
    cv::Size size() const { return _size; }
    // As captured, decoded on the first call for a compressed frame (empty
    // when its JPEG does not decode). Never written to: copy it before
    // drawing on it.
    const cv::Mat& image() const;
    // When the read that delivered it completed.
    Poco::Timestamp captured() const { return _captured; }
    // 1, 2, 3, ... in capture order, for the life of the feed.
    std::uint64_t number() const { return _number; }
    // The JPEG quality of the feed, 0 for the encoder's default.
    int quality() const { return _quality; }

    // A copy of the image with the date band of its capture time.
    const cv::Mat& dated() const;
    // dated() as a JPEG at the feed's quality. Throws Poco::WriteFileException
    // with "Picture could not be saved" when the encoder fails.
    const std::vector<unsigned char>& jpeg() const;
    // The frame as JPEG without any work: the source's own for a compressed
    // frame, jpeg() (dated, encoded once) for a frame of pixels. Throws as
    // jpeg() does.
    const std::vector<unsigned char>& source() const;
    // source() in a buffer that outlives the frame without keeping its
    // pictures: a compressed frame's own JPEG, shared; for a frame of pixels
    // a copy of jpeg(). Throws as jpeg() does.
    std::shared_ptr<const std::vector<unsigned char>> sharedSource() const;
    // The picture at least width pixels wide (see Jpeg::decodeScaled), grey
    // or BGR: a reduced decode of a compressed frame, made anew on each call,
    // or image() (or its grey) for a frame of pixels. Empty when the JPEG
    // does not decode.
    cv::Mat reduced(int width, bool grey) const;
    // The same, a compressed frame decoded into buffer (see
    // Jpeg::decodeScaled: its pixels are reused when it has the size), for a
    // caller that reduces every frame. The result is buffer, or the frame's
    // own pixels for a frame of pixels that needs no conversion; empty when
    // the JPEG does not decode.
    cv::Mat reduced(int width, bool grey, cv::Mat& buffer) const;

private:
    const bool _compressed;
    const std::shared_ptr<const std::vector<unsigned char>> _source; // a compressed frame's JPEG
    const cv::Size _size;
    const Poco::Timestamp _captured;
    const std::uint64_t _number;
    const int _quality;
    mutable std::once_flag _imageOnce;
    mutable cv::Mat _image;
    mutable std::once_flag _datedOnce;
    mutable cv::Mat _dated;
    mutable std::once_flag _jpegOnce;
    mutable std::vector<unsigned char> _jpeg;
};
using FramePtr = std::shared_ptr<const Frame>;

// What the feed is doing, for status lines and pages.
struct FeedState
{
    enum class Kind
    {
        Closed, // nobody holds the camera
        Open,   // frames flow
        Lost    // a read failed, no frame came in time, or it did not open
    };
    Kind kind = Kind::Closed;
    std::string source;
    double fps = 0;           // frames per second lately, while open
    std::string reason;       // why it was lost
    Poco::Timestamp since;    // when it opened or was lost
    std::uint64_t frames = 0; // frames captured since the feed was made
    // Frames refused since the feed was made because they claimed more
    // pixels than the budget (Settings::pixelBudget).
    std::uint64_t oversized = 0;

    // "closed", "open" or "lost", as the API and the broker name them.
    static const char* name(Kind kind);
};

// One capture source shared by every user of the camera. A capture device
// refuses a second open while it streams, every open costs time and restarts
// the camera's exposure control, so the source is opened once and read by
// one capture thread while anyone holds it open; everyone else takes frames
// from it.
//
// - hold() keeps the camera open and frames flowing for as long as the Hold
//   lives (a live view, a motion watch).
// - shot() takes one fresh frame: from the open camera when someone holds it,
//   otherwise by opening it for that shot, as a still camera would. Shots at
//   the same moment share one open.
// - next() is for consumers that follow the frames: the newest frame after
//   the one they had, never an older one, without waiting for one another.
//
// A failed read (after a few in a row, for a live camera that gave frames:
// a garbled frame is not a loss) or no frame for timeout marks the camera
// lost; it is logged once, reopened after a pause that grows from half a
// second to one second while anyone holds it, and logged again when
// frames flow. Each outage starts its pauses from the first again. A frame
// whose header claims more pixels than the settings' pixel budget is a bad
// read, refused before anything is decoded or allocated for it. A source that is not
// live (a file, an image sequence) is read at its own frame rate and played
// again from its start when it ends.
class Feed
{
public:
    // A hold on the camera; see hold().
    class Hold
    {
    public:
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold();

    private:
        friend class Feed;
        explicit Hold(Feed& feed);
        Feed& _feed;
    };

    // Nothing is opened, and no thread started, before someone holds the
    // camera or takes a shot.
    Feed(Settings settings, std::chrono::milliseconds timeout, Poco::Logger& logger);
    // Stops the capture thread; no Hold may outlive the feed.
    ~Feed();
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    // Opens the camera unless it is open, and keeps it open until the Hold
    // goes. Does not wait for the open.
    std::unique_ptr<Hold> hold();

    // One frame captured after this call. When nobody holds the camera it is
    // opened for the shot (dropping the warm-up frames, then, for a live
    // source, streaming for settle while the exposure settles) and closed
    // afterwards. Throws
    // Poco::ApplicationException "Camera could not be opened!" when it does
    // not open or is lost; returns nullptr when it opened but gave no frame
    // within the timeout.
    FramePtr shot(std::chrono::milliseconds settle = std::chrono::milliseconds(0));

    // The newest frame whose number is above after, waiting up to timeout
    // for one; nullptr when none came (the camera is closed or lost, or the
    // source is slow). Only a Hold makes frames flow.
    FramePtr next(std::uint64_t after, std::chrono::milliseconds timeout);

    // The newest frame, or nullptr before the first one.
    FramePtr latest() const;

    FeedState state() const;
    const Settings& settings() const { return _settings; }
    // How often the source was opened; for tests and status.
    int opens() const;
    // Whether the frames of the current or last open are the source's JPEGs.
    bool compressed() const;

private:
    void release();
    void startThread();
    void run();
    // Reads frames until nobody wants them or a read fails; returns the
    // reason of a failure, empty when it stopped because nobody wants frames.
    std::string capture(std::unique_lock<std::mutex>& lock, Source& camera);
    bool wanted() const;
    void markLost(const std::string& reason);
    // Counts a frame refused for its claimed size, logging the first of an
    // outage: one that ends when frames within the budget flowed for the
    // timeout.
    void refuseOversized(cv::Size claimed);
    // A frame of pixels, or with jpeg not empty a compressed frame of size;
    // the caller tells those who wait.
    void publish(cv::Mat image, std::vector<unsigned char> jpeg, cv::Size size);

    const Settings _settings;
    const std::chrono::milliseconds _timeout;
    const bool _live;
    Poco::Logger& _logger;

    mutable std::mutex _mutex;
    std::condition_variable _changed;
    int _holders = 0;
    int _shots = 0;                  // shots waiting for a frame
    std::uint64_t _shotRequests = 0; // shots asked for since the feed was made
    std::uint64_t _failures = 0;     // failed opens and reads, so that waiting shots see theirs
    bool _capturing = false;         // the camera is open
    bool _healthy = false;           // the last open or read worked
    bool _lostLogged = false;
    bool _oversizedLogged = false;
    std::chrono::steady_clock::time_point _lastOversized;
    const unsigned long long _pixelBudget;
    bool _stopping = false;
    FramePtr _latest;
    FramePtr _sessionFirst; // the first frame since the camera was last opened
    FeedState _state;
    int _opens = 0;
    bool _compressed = false;
    std::vector<Poco::Timestamp> _recent; // capture times of the last frames, for the rate
    std::thread _thread;
};
} // namespace Camera
