#pragma once

#include "camera/Feed.h"
#include "timer/Finished.h"
#include "timer/StorageGuard.h"

#include <Poco/Timestamp.h>
#include <opencv2/core/mat.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

class MjpegAviWriter;

namespace AtomicFile
{
class Temporary;
}

namespace Poco
{
class Logger;
}

namespace Timer
{
// What the watch looks for and what it keeps; the defaults are the
// program's.
struct MotionConfig
{
    int fps = 5;                  // frames analysed per second, and the frame rate of the clips
    int threshold = 25;           // a pixel changed when its grey difference is above this, 0-255
    double minArea = 0.5;         // motion: at least this percentage of the frame changed...
    int frames = 2;               // ...in this many analysed frames in a row
    double lightChange = 60;      // a change of more than this percentage is light, not motion
    double gap = 10;              // seconds without motion that end an event
    double pre = 2;               // seconds of the clip before the first motion
    double post = 5;              // seconds of the clip after the last motion
    std::string path = "motion/"; // where events go: "" or a directory ending in "/"
    std::string onEvent;          // program and fixed arguments, split on blanks; empty: none
    // Kept free on the filesystem of path: a clip that would cross the line
    // is closed there (playable, with the frames it has), and the event's
    // picture is kept. None: no limit.
    std::optional<MinFree> minFree;
    std::shared_ptr<DiskSpace> disk; // none: the system's
    // Loop recording: asked before a write is refused for space, with the
    // running event's first stamp ("20160102T030405", whose files must
    // stay) and whether the write fits now with the space kept free to
    // spare once more (room for the other writers on the card); removes
    // older events until it does, and says whether it does. None: nothing
    // is removed.
    std::function<bool(const std::string& runningFrom, const std::function<bool()>& fits)> makeRoom;
    FinishedFilesPtr finished; // told of each event's picture and clip; none: nobody

    // The analysis: frames are scaled down to this width (never up)...
    int width = 320;
    // ...and compared with a background that takes this share of each frame
    // (1 compares with the previous frame).
    double adaptation = 0.1;
};

// OpenCV's 5x5 Gaussian blur of an 8-bit grey picture (GaussianBlur with a
// 5x5 size and sigma 0: weights 1 4 6 4 1, borders mirrored without their
// edge) to the bit, in integers. OpenCV's own call sets up a filter on
// every call and costs two to three times as much for a picture that
// comes a tenth of a second after the last. sums is a buffer to reuse;
// picture and blurred must differ.
void blur5x5(const cv::Mat& picture, cv::Mat& blurred, std::vector<std::uint16_t>& sums);

// One frame compared with the scene: scaled down to a small grey image,
// smoothed, and compared pixel by pixel with a background that adapts slowly
// to the frames it sees. See MotionWatch for why.
class MotionAnalysis
{
public:
    enum class Verdict
    {
        First,      // nothing to compare with yet: this frame starts the background
        Still,      // less than minArea changed
        Motion,     // at least minArea changed
        LightChange // more than lightChange changed: the background starts again from this frame
    };
    struct Result
    {
        Verdict verdict = Verdict::First;
        double changed = 0; // percentage of the pixels changed
    };

    explicit MotionAnalysis(const MotionConfig& config);

    // The frame is 8-bit grey, colour (BGR) or BGRA, of any size; a frame of
    // another size than the one before starts the background again.
    Result analyse(const cv::Mat& frame);
    // The frame's picture as the analysis takes it: a reduced grey decode
    // of a compressed frame, at least config.width wide.
    Result analyse(const Camera::Frame& frame);
    // Forgets the background: the next frame is a first one.
    void reset();

private:
    const int _threshold;
    const double _minArea;
    const double _lightChange;
    const int _width;
    const double _adaptation;
    cv::Mat _decoded; // a compressed frame's reduced decode
    cv::Mat _grey;
    cv::Mat _scaled;
    cv::Mat _small;
    std::vector<std::uint16_t> _sums; // the blur's column sums of a row
    cv::Mat _background;              // 32-bit float, so that slow adaptation does not round away
    cv::Mat _reference;               // the background in 8 bits
    cv::Mat _matched;                 // the background at the frame's brightness
    cv::Mat _difference;
    cv::Mat _unknown; // pixels clipped in the background
    cv::Mat _frame;   // the frame in 32-bit float
};

// A motion watch: frames go into push() at about config.fps, in capture
// order, from one thread (the watch's own after start(), or a test's); each
// event (motion, until none for config.gap seconds) leaves two files in
// config.path, both written under hidden temporary names and renamed when
// complete:
//   - IMG_<UTC stamp of the frame>Z.jpg, the dated frame with the most change;
//   - "<first> - <last>.avi" (UTC stamps of the first and last motion), a
//     Motion-JPEG clip of the frames from config.pre seconds before the
//     first motion to config.post seconds after the last, written as the
//     event goes: only the pre-roll and the frames that may still belong to
//     the clip are held in memory.
// Frames go into the clip as JPEG without any work of the watch's: a
// camera's own JPEG as it came (the band is in the event's picture and the
// clip's name, not in its frames), or for a camera that gives pixels the
// dated JPEG the feed encoded once for all its users. The frames held (the
// pre-roll, and those after the post-roll that join the clip when motion
// comes again: at most (pre + gap) * fps of them) are kept as JPEG bytes
// alone. The event's picture is the one frame decoded, dated and encoded.
// The analysis decodes a camera's JPEG at a reduced scale, in grey, which
// costs a fraction of a full decode. A clip plays at config.fps, so when the camera delivers fewer
// frames it plays faster than the scene went.
//
// Detection. Each frame is turned grey and scaled down to about 320 pixels
// wide (averaging pixels, which already removes most sensor noise), then
// smoothed with a 5x5 Gaussian, and compared with the background: a pixel
// changed when its difference is above config.threshold, and a frame shows
// motion when at least config.minArea percent of its pixels changed. An event
// needs config.frames such frames in a row, so one odd frame (a compression
// glitch, an insect crossing the lens) starts nothing; once an event runs,
// each frame with motion extends it.
//
// The background is a running average that takes a tenth of every frame,
// not the previous frame. Measured on test sequences (a textured 640x480
// scene under sensor noise, `lumivex_bench compare` in bench/), the previous
// frame sees only the leading and trailing edges of a moving object: a
// 48x48 object (24x24 at 320 wide) moving 2 pixels a frame at 320 changes
// 0.2% of the frame against the previous frame, under the 0.5% minimum in
// every frame, and 1.1-1.7% against the background; a 96x96 one 0.35-0.5%
// against 1.9-3.5%. Both see nothing in noise alone. The background's cost
// is its lag: an object that comes to rest stays motion for about 2.5 s (13
// frames at 5 fps) until the background takes it in, and a ghost stays for
// as long where a resting object left from; both only lengthen an event.
//
// Light. The lag would make a slow change of light motion (a ramp of 5
// levels a frame gave 9 frames of motion in 20), so before comparing, the
// background is matched to the frame's brightness and contrast (a
// least-squares line through the pixel pairs, used only where the two
// correlate strongly): light ramps of 5 levels a frame, exposure ramps of 3%
// a frame and a step of 40 levels then change nothing, while an object's
// change stays as it was. What the match cannot follow is taken by the light
// rule: when more than config.lightChange percent of the pixels change at
// once (a lamp, the sun behind a cloud, an exposure step that clips, a
// ramp of 10 levels a frame once it clips), the frame is not motion and the
// background starts again from it. A step of light that clips part of the
// picture (a lamp switched off or on: 60 levels over the whole frame) leaves
// pixels that no line fits: after a step (the mean moves by more than
// config.threshold), the background takes the matched light at once rather
// than blending old light into new, and pixels black or white in the
// background are not compared but taken from the frame, so neither switch
// is motion while a small object in the new light still is. Caveats: a change of light over less than
// that share of the picture and unlike the rest (a lamp lighting one corner,
// a moving shadow) is motion; an object that fills most of the picture is a
// light change; and an exposure ramp that clips much of the picture over
// several frames (10% a frame) gives some frames of motion.
//
// The camera lost (lost()), or the watch stopped, during an event: the event
// ends there, its clip completed with the frames it has. A file that cannot
// be written (a full disk) ends nothing: the event goes on without it, is
// logged with the error when it ends, and no file is left under a final or
// a temporary name.
//
// After each event config.onEvent, when set, is started directly (no
// shell: program and fixed arguments split on blanks, the clip and the
// picture as two more arguments, the program looked up in PATH) and not
// waited for; it is reaped as frames come, and a failing exit status is
// logged. Commands still running when the watch goes are left to run.
class MotionWatch
{
public:
    struct Event
    {
        Poco::Timestamp first; // first motion
        Poco::Timestamp last;  // last motion
        double largest = 0;    // the largest changed percentage
        std::string picture;   // the files' paths, empty when not written
        std::string clip;
        int clipFrames = 0;
        std::string error; // why a file is missing; empty when both were written
    };
    struct Summary
    {
        bool running = false; // the watch's thread follows a feed
        bool inEvent = false;
        Poco::Timestamp eventFirst; // the first motion of the running event
        int events = 0;             // ended events
        std::optional<Event> last;  // the last ended event
    };

    MotionWatch(MotionConfig config, Poco::Logger& logger);
    // Stops the thread and ends a running event; leaves started commands
    // running.
    ~MotionWatch();
    MotionWatch(const MotionWatch&) = delete;
    MotionWatch& operator=(const MotionWatch&) = delete;

    // Analyses one frame (its image as captured, its time of capture) and
    // carries the event on.
    void push(const Camera::FramePtr& frame);
    // The camera is gone: ends a running event, and the next frame starts
    // the comparison again. reason goes into the log.
    void lost(const std::string& reason);
    // Ends a running event now.
    void finish();

    // Holds the feed open and pushes its newest frame config.fps times a
    // second from a thread of the watch, until stop(). The feed must outlive
    // the watch or stop().
    void start(Camera::Feed& feed);
    // Ends the thread and a running event.
    void stop();

    Summary summary() const;
    const MotionConfig& config() const { return _config; }

private:
    void run(Camera::Feed& feed);
    // A frame as the clip and the picture need it: its JPEG without its
    // images, so that a held frame costs its compressed size (about 110 KB
    // at 640x480 rather than 2 MB), and a camera's own JPEG is shared with
    // the feed rather than copied.
    struct Kept
    {
        Poco::Timestamp time;
        cv::Size size;
        std::shared_ptr<const std::vector<unsigned char>> jpeg;
        bool dated = false; // the band is in it already
        int quality = 0;    // of the event's picture when it is made from this frame
    };
    using KeptPtr = std::shared_ptr<const Kept>;

    void begin(const Poco::Timestamp& time, cv::Size size);
    // Whether bytes more of the clip leave room for the event's picture
    // above the free space kept; says why once per event when not.
    bool room(std::uint64_t bytes);
    // Whether bytes more fit above the free space kept, after loop
    // recording made room when it may.
    bool fits(std::uint64_t bytes);
    void closeClip();
    void commitClip();
    void write(const Kept& frame);
    // The event's picture: the frame dated and encoded, or as it is when it
    // was dated already.
    static std::vector<unsigned char> picture(const Kept& frame);
    void end(const std::string& why);
    void fail(const std::string& error);
    void runCommand(const std::string& clip, const std::string& picture);
    void reap(bool last);

    const MotionConfig _config;
    Poco::Logger& _logger;
    MotionAnalysis _analysis;

    // The frames not yet written into a clip nor dropped, in order: the
    // pre-roll, and during an event those after the post-roll that become
    // part of the clip when motion comes again.
    std::deque<KeptPtr> _held;
    int _run = 0; // analysed frames with motion in a row
    Poco::Timestamp _runStart;
    KeptPtr _runBest;
    double _runBestChanged = 0;
    bool _cameraLost = false;

    // The running event.
    std::optional<Event> _event;
    KeptPtr _best;
    cv::Size _clipSize;
    std::unique_ptr<AtomicFile::Temporary> _clipFile;
    std::unique_ptr<MjpegAviWriter> _writer;
    std::ostringstream _guardLog; // the guard removes nothing here
    std::optional<StorageGuard> _guard;
    bool _clipClosed = false; // early, for the space kept free

    mutable std::mutex _mutex; // guards _summary, which other threads read
    Summary _summary;

    struct Command
    {
        pid_t pid;
        std::string line;
    };
    std::vector<Command> _commands;

    std::mutex _threadMutex;
    std::condition_variable _wake;
    bool _stopping = false;
    std::thread _thread;
};
} // namespace Timer
