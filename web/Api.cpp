#include "web/Api.h"

#include "web/LogOnce.h"

#include "core/Numbers.h"
#include "core/Retention.h"
#include "core/StorageJson.h"
#include "core/Studio.h"
#include "core/TimelapseSchedule.h"
#include "media/AviFrames.h"
#include "media/FrameTime.h"
#include "media/MjpegAviReader.h"
#include "timer/PictureFiles.h"
#include "timer/StorageGuard.h"
#include "web/Assets.h"
#include "web/Messages.h"
#include "web/Renders.h"
#include "web/Uptake.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/LocalDateTime.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NumberFormatter.h>
#include <Poco/Path.h>
#include <Poco/String.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>

using Poco::JSON::Array;
using Poco::JSON::Object;
using Poco::Net::HTTPResponse;

namespace Web
{
namespace
{
// A write to a stream client that does not read blocks at most this long;
// then the client is dropped.
const Poco::Timespan streamSendTimeout(5, 0);
// What the system holds for a stream client, a few frames: more would only
// delay what a slow client sees, and keep a stalled one longer.
constexpr int streamSendBuffer = 256 * 1024;
constexpr int defaultPageSize = 24;

std::string isoTime(const Poco::Timestamp& time)
{
    return Poco::DateTimeFormatter::format(time, Poco::DateTimeFormat::ISO8601_FORMAT);
}

std::string contentTypeOf(const std::string& path)
{
    const std::string extension = Poco::Path(path).getExtension();
    if (extension == "html")
        return "text/html; charset=utf-8";
    if (extension == "css")
        return "text/css; charset=utf-8";
    if (extension == "js")
        return "text/javascript; charset=utf-8";
    if (extension == "svg")
        return "image/svg+xml";
    if (extension == "webmanifest")
        return "application/manifest+json";
    return "application/octet-stream";
}

void sendAsset(Call& call, const std::string& path)
{
    const Asset* asset = findAsset(path);
    if (!asset)
        throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::notFound);
    call.response.set("Cache-Control", "no-cache");
    call.sendBytes(contentTypeOf(path), asset->data, asset->size);
}

// Starts a multipart/x-mixed-replace answer in the form that common clients
// parse: no chunks, the connection closed at its end.
std::ostream& startStream(Call& call)
{
    call.socket().setSendTimeout(streamSendTimeout);
    call.socket().setSendBufferSize(streamSendBuffer);
    call.response.setChunkedTransferEncoding(false);
    call.response.setKeepAlive(false);
    call.response.setContentType(std::string("multipart/x-mixed-replace;boundary=") + boundary);
    call.response.set("Cache-Control", "no-cache, no-store, must-revalidate");
    call.response.set("Pragma", "no-cache");
    return call.response.send();
}

// A HEAD request has the headers of the answer and nothing more.
bool headOnly(const Call& call)
{
    return call.request.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD;
}

// "1451703845.123456": the form stream clients know from the parts.
std::string epochSeconds(const Poco::Timestamp& time)
{
    const Poco::Timestamp::TimeVal micros = time.epochMicroseconds();
    return std::to_string(micros / 1000000) + "." + Poco::NumberFormatter::format0(micros % 1000000, 6);
}

// One part; false when the client is gone or does not read.
bool sendPart(std::ostream& out, const std::vector<unsigned char>& jpeg, const Poco::Timestamp& captured)
{
    out << "--" << boundary << "\r\nContent-Type: image/jpeg\r\nContent-Length: " << jpeg.size()
        << "\r\nX-Timestamp: " << epochSeconds(captured) << "\r\n\r\n";
    out.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    out << "\r\n";
    out.flush();
    return out.good();
}

// One part of the live view, written to the socket as it is: the response
// stream would cut a frame of 30 to 100 KB into 4 KB writes, a system call
// each, which costs the live view more than passing the camera's JPEG on.
// false when the client is gone or does not read.
bool sendLivePart(Poco::Net::StreamSocket& socket, const std::vector<unsigned char>& jpeg,
                  const Poco::Timestamp& captured)
{
    const std::string header =
        std::string("--") + boundary +
        "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) +
        "\r\nX-Timestamp: " + epochSeconds(captured) + "\r\n\r\n";
    try
    {
        // A blocking socket sends all of each, or throws when the client
        // does not read within the send timeout.
        socket.sendBytes(header.data(), static_cast<int>(header.size()), MSG_MORE | MSG_NOSIGNAL);
        socket.sendBytes(jpeg.data(), static_cast<int>(jpeg.size()), MSG_MORE | MSG_NOSIGNAL);
        socket.sendBytes("\r\n", 2, MSG_NOSIGNAL);
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

Object::Ptr cameraJson(const Camera::FeedState& state)
{
    Object::Ptr camera = new Object;
    camera->set("state", Camera::FeedState::name(state.kind));
    camera->set("source", state.source);
    camera->set("fps", state.fps);
    camera->set("reason", state.reason);
    camera->set("since", isoTime(state.since));
    camera->set("frames", static_cast<Poco::UInt64>(state.frames));
    camera->set("oversizedFrames", static_cast<Poco::UInt64>(state.oversized));
    return camera;
}

// The free space of a place's own filesystem, null when it cannot be asked.
void setSpace(Object& object, const std::optional<Timer::DiskSpace::Space>& space)
{
    if (space)
    {
        object.set("freeSpace", static_cast<Poco::UInt64>(space->available));
        object.set("totalSpace", static_cast<Poco::UInt64>(space->total));
    }
    else
    {
        object.set("freeSpace", Poco::Dynamic::Var());
        object.set("totalSpace", Poco::Dynamic::Var());
    }
}

// The server's local "20160102T040405" as "2016-01-02T03:04:05Z", so that
// a page shows it in its own zone; "" for text of another form.
std::string localStampAsIso(const std::string& stamp)
{
    if (stamp.size() != 15 || stamp[8] != 'T' ||
        !std::all_of(stamp.begin(), stamp.end(), [](unsigned char c) { return std::isdigit(c) || c == 'T'; }))
        return std::string();
    const auto part = [&](std::size_t from, std::size_t count)
    { return std::stoi(stamp.substr(from, count)); };
    if (!Poco::DateTime::isValid(part(0, 4), part(4, 2), part(6, 2), part(9, 2), part(11, 2), part(13, 2)))
        return std::string();
    const Poco::LocalDateTime local(part(0, 4), part(4, 2), part(6, 2), part(9, 2), part(11, 2), part(13, 2));
    return Poco::DateTimeFormatter::format(local.utc(), Poco::DateTimeFormat::ISO8601_FORMAT);
}

Object::Ptr timelapseJson(const Studio::TimelapseInfo& info, const std::string& base)
{
    Object::Ptr schedule = new Object;
    schedule->set("start", info.schedule.start);
    schedule->set("intervalSnap", info.schedule.intervalSnap);
    schedule->set("intervalCreate", info.schedule.intervalCreate);
    schedule->set("fps", info.schedule.fps);
    Object::Ptr timelapse = new Object;
    timelapse->set("number", info.number);
    timelapse->set("name", info.name);
    timelapse->set("startedAt", info.startedAt);
    timelapse->set("started", localStampAsIso(info.startedAt));
    timelapse->set("schedule", schedule);
    timelapse->set("description", info.schedule.describe());
    timelapse->set("picPath", info.picPath);
    timelapse->set("videoPath", info.videoPath);
    timelapse->set("taken", info.progress.taken);
    timelapse->set("failed", info.progress.failed);
    const std::string lastVideo = Poco::Path(info.progress.lastVideo).getFileName();
    timelapse->set("lastVideo", lastVideo);
    timelapse->set("lastVideoUrl",
                   Media::isVideoName(lastVideo) ? base + "/videos/" + lastVideo.substr(0, 15) : std::string());
    timelapse->set("lastError", info.progress.lastError);
    timelapse->set("missed", info.progress.missed);
    timelapse->set("skipped", info.progress.skipped);
    timelapse->set("videos", info.progress.videos);
    timelapse->set("cameraLost", info.progress.cameraLost);
    timelapse->set("waitingForPictures", info.progress.waitingForPictures);
    setSpace(*timelapse, info.space);
    return timelapse;
}

Object::Ptr fileJson(const Media::File& file, const std::string& url)
{
    Object::Ptr object = new Object;
    object->set("name", file.name);
    object->set("size", static_cast<Poco::UInt64>(file.size));
    object->set("modified", isoTime(file.modified));
    object->set("url", url + file.name);
    object->set("kept", Retention::isKept(file.path));
    return object;
}

// "stableUrl" names the video by its first stamp, which follows a video
// that grows across its renames (see Media::isVideoStart); "recording" says
// that it grows: a running timelapse adds to it at every period.
Object::Ptr videoJson(const Media::Video& video, const std::string& url, const std::string& playUrl,
                      bool recording = false)
{
    Object::Ptr object = fileJson(video, url);
    object->set("frames", static_cast<Poco::Int64>(video.frames));
    object->set("fps", video.fps);
    object->set("seconds", video.seconds());
    object->set("play", playUrl + video.name);
    object->set("stableUrl", url + video.name.substr(0, 15));
    object->set("recording", recording);
    return object;
}

// A path's file name, with its URL under /motion/ ("" for no file).
void setEventFile(Object& object, const std::string& key, const std::string& path, const std::string& base)
{
    const std::string name = path.empty() ? std::string() : Poco::Path(path).getFileName();
    object.set(key, name);
    object.set(key + "Url", name.empty() ? std::string() : base + "/motion/" + name);
}

Object::Ptr motionJson(const Studio::MotionInfo& info, const std::string& base)
{
    Object::Ptr motion = new Object;
    motion->set("on", info.on);
    motion->set("inEvent", info.inEvent);
    motion->set("waitingForCamera", info.waitingForCamera);
    motion->set("events", info.events);
    motion->set("path", info.path);
    setSpace(*motion, info.space);
    if (!info.last)
    {
        motion->set("last", Poco::Dynamic::Var());
        return motion;
    }
    const Timer::MotionWatch::Event& event = *info.last;
    Object::Ptr last = new Object;
    last->set("first", isoTime(event.first));
    last->set("last", isoTime(event.last));
    last->set("seconds", static_cast<double>(event.last - event.first) / 1e6);
    last->set("largest", event.largest);
    setEventFile(*last, "picture", event.picture, base);
    setEventFile(*last, "clip", event.clip, base);
    last->set("clipFrames", event.clipFrames);
    last->set("error", event.error);
    motion->set("last", last);
    return motion;
}

// "20160102T030405" as "2016-01-02T03:04:05Z".
std::string stampAsIso(const std::string& stamp)
{
    return stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + "T" +
           stamp.substr(9, 2) + ":" + stamp.substr(11, 2) + ":" + stamp.substr(13, 2) + "Z";
}

std::uint64_t freeSpace(const std::string& dir)
{
    try
    {
        return Timer::DiskSpace::system()->query(dir).available;
    }
    catch (const Poco::Exception&)
    {
        return 0;
    }
}

void page(Context&, Call& call)
{
    sendAsset(call, "/index.html");
}

void asset(Context&, Call& call)
{
    sendAsset(call, "/" + call.param(0));
}

// Browsers ask for it whatever the page says.
void favicon(Context&, Call& call)
{
    sendAsset(call, "/favicon.svg");
}

// A stream client that does not keep up gives its place back. Logged at
// most once a minute, since a crowd of them must not fill the log.
void dropSlowReader(Context& context, Call& call, const Uptake& uptake)
{
    static LogOnce slowReaders;
    if (!slowReaders.due())
        return;
    context.logger.warning(Messages::slowReader + call.request.clientAddress().host().toString() + " (" +
                           std::to_string(uptake.lastWindowPictures()) + Messages::slowReaderPictures +
                           std::to_string(Uptake::window.count()) + " s)");
}

void stream(Context& context, Call& call)
{
    // 0 for the full picture.
    const int width = call.queryNumber("width", 0, StreamHub::minWidth, StreamHub::maxWidth);
    // Fewer pictures a second than the stream's, for a phone on mobile data.
    const int streamFps = std::max(1, static_cast<int>(context.hub.fps() + 0.5));
    const int fps = call.queryNumber("fps", streamFps, 1, 60);
    const auto gap = std::chrono::microseconds(fps >= streamFps ? 0 : 1000000 / fps);
    const auto client = context.hub.join(width);
    std::ostream& out = startStream(call);
    if (headOnly(call))
        return;
    // The header is out; the parts go to the socket itself, each pushed out
    // by its last write: without this, the small last write of a part would
    // wait for the client's delayed acknowledgement of the part before it.
    out.flush();
    call.socket().setNoDelay(true);
    Uptake uptake(std::min<double>(fps, context.hub.fps()));
    auto lastSent = Uptake::Clock::time_point();
    while (!call.stopping() && !context.hub.stopping())
    {
        const auto picture = context.hub.next(*client, std::chrono::milliseconds(250));
        if (!picture)
            continue;
        const auto begun = Uptake::Clock::now();
        // A picture within the gap is left out; a little early counts as on
        // time, so that frames that come late by jitter are not all dropped.
        if (begun - lastSent < gap * 9 / 10)
            continue;
        lastSent = begun;
        if (!sendLivePart(call.socket(), *picture->jpeg, picture->captured))
            return;
        if (!uptake.sent(begun, Uptake::Clock::now()))
            return dropSlowReader(context, call, uptake);
    }
}

void snapshot(Context& context, Call& call)
{
    Camera::FramePtr frame;
    try
    {
        frame = context.studio.feed().shot();
    }
    catch (const Poco::ApplicationException& exc)
    {
        throw HttpError(HTTPResponse::HTTP_SERVICE_UNAVAILABLE, exc.message());
    }
    if (!frame)
        throw HttpError(HTTPResponse::HTTP_SERVICE_UNAVAILABLE, Messages::noFrame);
    const std::vector<unsigned char>& jpeg = frame->jpeg();
    call.response.set("Cache-Control", "no-store");
    call.response.set("X-Timestamp", epochSeconds(frame->captured()));
    call.sendBytes("image/jpeg", jpeg.data(), jpeg.size());
}

void latest(Context& context, Call& call)
{
    const auto picture = context.media.latestPicture();
    if (!picture)
        throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::noPicture);
    call.response.set("Cache-Control", "no-store");
    call.response.set("X-Picture", picture->name);
    call.sendFile(picture->path, "image/jpeg");
}

// A picture, or with "width" its thumbnail.
void sendPicture(Context& context, Call& call, const Media::File& picture)
{
    call.response.set("Cache-Control", "max-age=3600");
    const std::string width = call.query("width");
    if (width.empty())
    {
        call.sendFile(picture.path, "image/jpeg");
        return;
    }
    const int pixels = call.queryNumber("width", 0, 1, 100000);
    if (!Thumbnails::allowedWidth(pixels) || width != std::to_string(pixels))
        throw HttpError(HTTPResponse::HTTP_BAD_REQUEST, Messages::badWidth);
    const auto bytes = context.thumbnails.get(picture.path, pixels);
    if (!bytes)
        throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::notPicture);
    call.sendBytes("image/jpeg", bytes->data(), bytes->size());
}

void picture(Context& context, Call& call)
{
    const auto picture = context.media.findPicture(call.param(0));
    if (!picture)
        throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::notFound);
    sendPicture(context, call, *picture);
}

using FindVideo = std::function<std::optional<Media::File>()>;

// Finds the video and hands it to use, which returns false when the file
// was gone by the time it opened it: a video named by its first stamp may
// be renamed between the look-up and the opening, and is then looked up
// again.
void withVideo(const FindVideo& find, const std::function<bool(const Media::File&)>& use)
{
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        const std::optional<Media::File> video = find();
        if (!video)
            break;
        if (use(*video))
            return;
    }
    throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::notFound);
}

void sendVideo(Call& call, const FindVideo& find)
{
    withVideo(find,
              [&](const Media::File& video)
              {
                  call.response.set("Content-Disposition", "attachment; filename=\"" + video.name + "\"");
                  try
                  {
                      call.sendFile(video.path, "video/x-msvideo");
                  }
                  catch (const HttpError& error)
                  {
                      // Thrown before anything is sent: the file is gone.
                      if (error.status() != HTTPResponse::HTTP_NOT_FOUND)
                          throw;
                      return false;
                  }
                  return true;
              });
}

FindVideo videoOf(const Media& media, const std::string& name)
{
    return [&media, name] { return media.findVideo(name); };
}

void video(Context& context, Call& call)
{
    sendVideo(call, videoOf(context.media, call.param(0)));
}

// The video's own JPEG frames, copied out of the file, at its frame rate.
void playVideo(Context& context, Call& call, const FindVideo& find)
{
    std::unique_ptr<MjpegAviReader> reader;
    withVideo(find,
              [&](const Media::File& video)
              {
                  try
                  {
                      reader = std::make_unique<MjpegAviReader>(video.path);
                  }
                  catch (const Poco::FileException&)
                  {
                      return false;
                  }
                  return true;
              });
    std::ostream& out = startStream(call);
    if (headOnly(call))
        return;
    const auto period = std::chrono::duration<double>(1.0 / reader->fps());
    const auto start = std::chrono::steady_clock::now();
    Uptake uptake(reader->fps(), start);
    std::vector<unsigned char> jpeg;
    for (std::int64_t index = 0; !call.stopping() && reader->next(jpeg); ++index)
    {
        const auto due =
            start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * index);
        // In short steps, so that a stopping server does not wait for a slow video.
        while (!call.stopping() && std::chrono::steady_clock::now() < due)
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                due - std::chrono::steady_clock::now(), std::chrono::milliseconds(100)));
        const auto begun = Uptake::Clock::now();
        if (!sendPart(out, jpeg, Poco::Timestamp()))
            return;
        if (!uptake.sent(begun, Uptake::Clock::now()))
            return dropSlowReader(context, call, uptake);
    }
    out << "--" << boundary << "--\r\n";
}

// "0", "17": a frame number as the program writes it, nothing else.
std::optional<std::uint64_t> frameNumber(const std::string& text)
{
    const std::string suffix = ".jpg";
    if (text.size() <= suffix.size() || text.size() > suffix.size() + 15 ||
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::nullopt;
    const std::string digits = text.substr(0, text.size() - suffix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }) ||
        (digits.size() > 1 && digits[0] == '0'))
        return std::nullopt;
    return std::stoull(digits);
}

class OpenFile
{
public:
    explicit OpenFile(const std::string& path) : _fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    int fd() const { return _fd; }

private:
    int _fd;
};

// Frame n of a video as the JPEG it stores, found through the video's index.
void sendFrame(Call& call, const FindVideo& find, const std::string& frame)
{
    const auto n = frameNumber(frame);
    if (!n)
        throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::notFound);
    std::optional<OpenFile> file;
    withVideo(find,
              [&](const Media::File& video)
              {
                  file.emplace(video.path);
                  return file->fd() >= 0;
              });
    const OdmlAvi::FileSource source(file->fd());
    const auto ref = AviFrames::find(source, *n);
    if (!ref)
        throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::noSuchFrame);
    std::vector<unsigned char> jpeg(ref->size);
    if (!source.read(ref->offset, jpeg.data(), jpeg.size()))
        throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::noSuchFrame);
    // The time its picture was taken, when the video keeps it: without it a
    // player can only guess from the video's name.
    if (const auto micros = FrameTime::after(source, *ref))
        call.response.set("X-Frame-Time",
                          Poco::DateTimeFormatter::format(Poco::Timestamp(*micros), "%Y-%m-%dT%H:%M:%S.%iZ"));
    // A frame once written stays as it is while its video grows.
    call.response.set("Cache-Control", "max-age=3600");
    call.sendBytes("image/jpeg", jpeg.data(), jpeg.size());
}

void videoFrame(Context& context, Call& call)
{
    sendFrame(call, videoOf(context.media, call.param(0)), call.param(1));
}

void eventFrame(Context& context, Call& call)
{
    sendFrame(call, videoOf(context.events, call.param(0)), call.param(1));
}

void play(Context& context, Call& call)
{
    playVideo(context, call, videoOf(context.media, call.param(0)));
}

void status(Context& context, Call& call)
{
    Array::Ptr timelapses = new Array;
    for (const Studio::TimelapseInfo& info : context.studio.timelapses())
        timelapses->add(timelapseJson(info, context.base));
    Object status;
    status.set("version", context.version);
    status.set("cameraName", context.studio.name());
    status.set("camera", cameraJson(context.studio.cameraState()));
    status.set("timelapses", timelapses);
    status.set("motion", motionJson(context.studio.motion(), context.base));
    status.set("freeSpace", static_cast<Poco::UInt64>(freeSpace(context.timelapsePath)));
    status.set("streamClients", context.hub.clients());
    status.set("retention", StorageJson::retention(context.studio.retentionStatus()));
    status.set("uploads", StorageJson::uploads(context.studio.uploads()));
    call.sendJson(HTTPResponse::HTTP_OK, status);
}

// "20160102T030405" for a picture's or video's name or such a time itself.
std::optional<std::string> stampOfName(const std::string& name)
{
    if (Media::isPictureName(name))
        return name.substr(4, 15);
    if (Media::isVideoName(name))
        return name.substr(0, 15);
    if (Media::isPictureName("IMG_" + name + "Z.jpg"))
        return name;
    return std::nullopt;
}

std::string stampOf(const Media::File& file)
{
    return stampOfName(file.name).value_or(std::string());
}

// The stamps ("20160102T030405", UTC) of one day of the viewer's: the
// query's day ("2016-01-02") at the query's offset from UTC in minutes
// ("offset=60" east of Greenwich, as in Berlin in winter; 0 without one).
struct DaySpan
{
    std::string from, to; // from holds, to no longer; both empty for every day

    bool empty() const { return from.empty(); }
    bool holds(const std::string& stamp) const
    {
        return empty() || (stamp.compare(0, 15, from) >= 0 && stamp.compare(0, 15, to) < 0);
    }
};

constexpr const char* stampFormat = "%Y%m%dT%H%M%S";

// The offset from UTC in minutes that the query gives, up to 14 hours
// either way.
int queryOffset(const Call& call)
{
    return call.queryNumber("offset", 0, -14 * 60, 14 * 60);
}

DaySpan queryDay(const Call& call)
{
    const std::string day = call.query("day");
    const int offset = queryOffset(call);
    if (day.empty())
        return {};
    const auto isDigits = [&](std::size_t from, std::size_t count)
    {
        return std::all_of(day.begin() + from, day.begin() + from + count,
                           [](unsigned char c) { return c >= '0' && c <= '9'; });
    };
    if (day.size() != 10 || day[4] != '-' || day[7] != '-' || !isDigits(0, 4) || !isDigits(5, 2) ||
        !isDigits(8, 2))
        throw HttpError(HTTPResponse::HTTP_BAD_REQUEST, Messages::badDay);
    const int year = std::stoi(day.substr(0, 4));
    const int month = std::stoi(day.substr(5, 2));
    const int dayOfMonth = std::stoi(day.substr(8, 2));
    if (!Poco::DateTime::isValid(year, month, dayOfMonth))
        throw HttpError(HTTPResponse::HTTP_BAD_REQUEST, Messages::badDay);
    // Its midnight, in UTC.
    const Poco::DateTime start = Poco::DateTime(year, month, dayOfMonth) - Poco::Timespan(0, 0, offset, 0, 0);
    return {Poco::DateTimeFormatter::format(start, stampFormat),
            Poco::DateTimeFormatter::format(start + Poco::Timespan(1, 0, 0, 0, 0), stampFormat)};
}

// The viewer's day ("2016-01-02") of a stamp, at offset minutes from UTC;
// "" for a stamp that is none.
std::string localDay(const std::string& stamp, int offset)
{
    int tzd = 0;
    Poco::DateTime time;
    if (stamp.size() < 15 || !Poco::DateTimeParser::tryParse(stampFormat, stamp.substr(0, 15), time, tzd))
        return {};
    return Poco::DateTimeFormatter::format(time + Poco::Timespan(0, 0, offset, 0, 0), "%Y-%m-%d");
}

// One page of a list, newest first: the items of the query's day (all
// without one), older than the query's anchor "before" (a name, so that a
// page holds the same items however many arrive meanwhile), or else from
// the older numbered page, of the query's size. "next" is the anchor of the
// page after, null at the end; "newer" counts the items before the page (of
// the day), so that a page held still can say how many have come since.
template <typename Item, typename Stamp, typename ToJson>
void sendPage(Call& call, const std::vector<Item>& all, const std::string& key, Stamp stamp, ToJson toJson,
              const std::function<void(Object&)>& more = {}, int defaultSize = defaultPageSize)
{
    const int size = call.queryNumber("size", defaultSize, 1, std::max(500, defaultSize));
    const int pageNumber = call.queryNumber("page", 0, 0, 1000000);
    const DaySpan day = queryDay(call);
    std::optional<std::string> before;
    if (!call.query("before").empty())
    {
        before = stampOfName(call.query("before"));
        if (!before)
            throw HttpError(HTTPResponse::HTTP_BAD_REQUEST, Messages::badAnchor);
    }
    std::vector<const Item*> chosen;
    for (const Item& item : all)
        if (day.holds(stamp(item)))
            chosen.push_back(&item);
    std::size_t from = 0;
    if (before)
        from =
            static_cast<std::size_t>(std::find_if(chosen.begin(), chosen.end(),
                                                  [&](const Item* item) { return stamp(*item) < *before; }) -
                                     chosen.begin());
    else
        from = static_cast<std::size_t>(std::min<std::uint64_t>(
            chosen.size(), static_cast<std::uint64_t>(pageNumber) * static_cast<std::uint64_t>(size)));
    const std::size_t to = from + std::min(chosen.size() - from, static_cast<std::size_t>(size));
    Array::Ptr list = new Array;
    for (std::size_t i = from; i < to; ++i)
        list->add(toJson(*chosen[i]));
    Object result;
    result.set("total", chosen.size());
    result.set("page", pageNumber);
    result.set("pageSize", size);
    result.set(key, list);
    result.set("newer", from);
    result.set("next",
               to < chosen.size() ? Poco::Dynamic::Var(stamp(*chosen[to - 1])) : Poco::Dynamic::Var());
    if (more)
        more(result);
    call.sendJson(HTTPResponse::HTTP_OK, result);
}

void pictures(Context& context, Call& call)
{
    // The newest whole picture, which a broken file named later does not hide.
    const auto newest = context.media.latestPicture();
    sendPage(
        call, context.media.pictures(), "pictures", stampOf,
        [&context](const Media::File& file) { return fileJson(file, context.base + "/pictures/"); },
        [&](Object& result)
        {
            if (newest)
                result.set("newest", newest->name);
            else
                result.set("newest", Poco::Dynamic::Var());
        });
}

// The videos that running timelapses grow in place: the newest of each
// one's videos, found on the disk rather than in its progress, which names
// a video only after its first period is over.
std::set<std::string> recordingVideos(Context& context)
{
    std::set<std::string> names;
    for (const Studio::TimelapseInfo& info : context.studio.timelapses())
    {
        if (info.videos != Timer::Videos::latest)
            continue;
        const std::vector<Timer::VideoFile> videos = Timer::listVideos(info.videoPath);
        const auto newest = std::max_element(videos.begin(), videos.end(),
                                             [](const Timer::VideoFile& a, const Timer::VideoFile& b) {
                                                 return std::tie(a.last, a.first) < std::tie(b.last, b.first);
                                             });
        if (newest != videos.end())
            names.insert(Poco::Path(newest->path).getFileName());
    }
    return names;
}

void videos(Context& context, Call& call)
{
    const std::set<std::string> recording = recordingVideos(context);
    // Without a size, every video, as before paging.
    sendPage(
        call, context.media.videos(), "videos", stampOf,
        [&](const Media::Video& video)
        { return videoJson(video, context.base + "/videos/", context.base + "/play/", recording.count(video.name) > 0); },
        {}, std::numeric_limits<int>::max());
}

// One video, by its name or its first stamp: what a player of a growing
// video asks for to learn of its new frames.
void videoInfo(Context& context, Call& call)
{
    std::optional<Media::Video> video;
    withVideo(videoOf(context.media, call.param(0)),
              [&](const Media::File& file)
              {
                  video = context.media.describe(file);
                  return video.has_value();
              });
    call.sendJson(HTTPResponse::HTTP_OK,
                  *videoJson(*video, context.base + "/videos/", context.base + "/play/", recordingVideos(context).count(video->name) > 0));
}

void takePicture(Context& context, Call& call)
{
    std::string path;
    try
    {
        path = context.studio.takePicture(context.picturePrefix);
    }
    catch (const Poco::WriteFileException& exc)
    {
        throw HttpError(HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, exc.displayText());
    }
    catch (const Poco::Exception& exc)
    {
        throw HttpError(HTTPResponse::HTTP_SERVICE_UNAVAILABLE, exc.message());
    }
    const std::string name = Poco::Path(path).getFileName();
    Object result;
    result.set("name", name);
    result.set("url", context.base + "/pictures/" + name);
    call.response.set("Location", context.base + "/pictures/" + name);
    call.sendJson(HTTPResponse::HTTP_CREATED, result);
}

void startTimelapse(Context& context, Call& call)
{
    TimelapseRequest request;
    try
    {
        request = TimelapseRequest::parse(*call.jsonBody());
    }
    catch (const Poco::InvalidArgumentException& exc)
    {
        throw HttpError(HTTPResponse::HTTP_BAD_REQUEST, exc.message());
    }
    Studio::NewTimelapse started;
    try
    {
        started = context.studio.startTimelapseUnder(context.timelapsePath, request);
    }
    catch (const TooManyTimelapsesException& exc)
    {
        throw HttpError(HTTPResponse::HTTP_TOO_MANY_REQUESTS, exc.message());
    }
    catch (const Poco::Exception& exc)
    {
        throw HttpError(HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, exc.displayText());
    }
    Object result;
    result.set("number", started.number);
    result.set("folder", started.folder);
    call.response.set("Location", "/api/timelapses/" + std::to_string(started.number));
    call.sendJson(HTTPResponse::HTTP_CREATED, result);
}

void stopTimelapse(Context& context, Call& call)
{
    const Numbers::Whole whole = Numbers::readWhole(call.param(0));
    if (whole.kind != Numbers::Whole::Kind::Valid || whole.value < 1 ||
        whole.value > std::numeric_limits<int>::max())
        throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::noTimelapse + call.param(0));
    const int number = static_cast<int>(whole.value);
    try
    {
        context.studio.stopTimelapse(number);
    }
    catch (const Poco::NotFoundException&)
    {
        throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::noTimelapse + call.param(0));
    }
    Object result;
    result.set("stopped", number);
    call.sendJson(HTTPResponse::HTTP_OK, result);
}

void sendMotion(Call& call, bool changed, Context& context)
{
    Object::Ptr result = motionJson(context.studio.motion(), context.base);
    result->set("changed", changed);
    call.sendJson(HTTPResponse::HTTP_OK, result);
}

void motionState(Context& context, Call& call)
{
    call.sendJson(HTTPResponse::HTTP_OK, motionJson(context.studio.motion(), context.base));
}

// Starting a watch that is on, or stopping one that is off, is no error:
// two pages may press the button at once.
void startMotion(Context& context, Call& call)
{
    bool started = false;
    try
    {
        started = context.studio.startMotion();
    }
    catch (const Poco::Exception& exc)
    {
        throw HttpError(HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, Messages::motionNotStarted + exc.message());
    }
    sendMotion(call, started, context);
}

void stopMotion(Context& context, Call& call)
{
    sendMotion(call, context.studio.stopMotion(), context);
}

// One event on disk: its clip, its picture, or both when the disk let only
// one be written.
struct EventFiles
{
    std::string stamp; // of the first motion, or of the picture alone
    std::optional<Media::Video> clip;
    std::optional<Media::File> picture;
};

// An event's picture is of a moment between its first and last motion, so
// its stamp ("IMG_<stamp>Z.jpg") falls within the two of its clip's name
// ("<first> - <last>.avi").
std::vector<EventFiles> eventFiles(const Media& media)
{
    std::vector<EventFiles> events;
    std::map<std::string, std::size_t> byFirst;
    for (Media::Video& clip : media.videos())
    {
        const std::string first = clip.name.substr(0, 15);
        byFirst[first] = events.size();
        events.push_back({first, std::move(clip), std::nullopt});
    }
    for (Media::File& picture : media.pictures())
    {
        const std::string stamp = picture.name.substr(4, 15);
        auto clip = byFirst.upper_bound(stamp);
        if (clip != byFirst.begin())
        {
            EventFiles& event = events[(--clip)->second];
            if (!event.picture && stamp <= event.clip->name.substr(18, 15))
            {
                event.picture = std::move(picture);
                continue;
            }
        }
        events.push_back({stamp, std::nullopt, std::move(picture)});
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const EventFiles& a, const EventFiles& b) { return a.stamp > b.stamp; });
    return events;
}

// The viewer's days that hold footage, newest first, each with its counts
// of pictures, videos and motion events; days without any left out.
void days(Context& context, Call& call)
{
    const int offset = queryOffset(call);
    struct Counts
    {
        int pictures = 0, videos = 0, events = 0;
    };
    std::map<std::string, Counts> byDay;
    const auto count = [&](const std::string& stamp, int Counts::*kind)
    {
        const std::string day = localDay(stamp, offset);
        if (!day.empty())
            ++(byDay[day].*kind);
    };
    for (const Media::File& picture : context.media.pictures())
        count(stampOf(picture), &Counts::pictures);
    for (const Media::Video& video : context.media.videos())
        count(stampOf(video), &Counts::videos);
    for (const EventFiles& event : eventFiles(context.events))
        count(event.stamp, &Counts::events);
    Array::Ptr list = new Array;
    for (auto at = byDay.rbegin(); at != byDay.rend(); ++at)
    {
        Object::Ptr day = new Object;
        day->set("day", at->first);
        day->set("pictures", at->second.pictures);
        day->set("videos", at->second.videos);
        day->set("events", at->second.events);
        list->add(day);
    }
    Object result;
    result.set("offset", offset);
    result.set("days", list);
    call.sendJson(HTTPResponse::HTTP_OK, result);
}

void motionEvents(Context& context, Call& call)
{
    sendPage(
        call, eventFiles(context.events), "events", [](const EventFiles& event) { return event.stamp; },
        [&context](const EventFiles& event)
        {
            Object::Ptr object = new Object;
            object->set("started", stampAsIso(event.stamp));
            object->set("clip", event.clip
                                    ? Poco::Dynamic::Var(videoJson(*event.clip, context.base + "/motion/", context.base + "/play/motion/"))
                                    : Poco::Dynamic::Var());
            object->set("picture", event.picture ? Poco::Dynamic::Var(fileJson(*event.picture, context.base + "/motion/"))
                                                 : Poco::Dynamic::Var());
            return object;
        });
}

// An event's picture or clip, by its name.
void eventFile(Context& context, Call& call)
{
    if (const auto picture = context.events.findPicture(call.param(0)))
    {
        sendPicture(context, call, *picture);
        return;
    }
    sendVideo(call, videoOf(context.events, call.param(0)));
}

// Removes a file of the program's own and logs it; one already gone is no
// error.
void removeFile(Context& context, const Media::File& file, const Call& call)
{
    if (::unlink(file.path.c_str()) != 0 && errno != ENOENT)
    {
        const std::string reason = std::strerror(errno);
        context.logger.error(Messages::notDeleted + file.path + ": " + reason);
        throw HttpError(HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                        Messages::notDeleted + file.name + ": " + reason);
    }
    if (Media::isPictureName(file.name))
        context.thumbnails.forget(file.path);
    try
    {
        // Its keep marker, if it had one, goes with it.
        Retention::keep(file.path, false);
    }
    catch (const Poco::Exception& exc)
    {
        context.logger.warning(exc.displayText());
    }
    context.logger.notice(Messages::deleted + file.path + " (web, from " +
                          call.request.clientAddress().host().toString() + ")");
}

// Whether one of the files is marked to keep: a day's deletion leaves it.
bool anyKept(const std::vector<Media::File>& files)
{
    return std::any_of(files.begin(), files.end(),
                       [](const Media::File& file) { return Retention::isKept(file.path); });
}

void sendDeleted(Call& call, const std::vector<std::string>& deleted,
                 const std::vector<std::string>& kept = {})
{
    Array::Ptr names = new Array;
    for (const std::string& name : deleted)
        names->add(name);
    Array::Ptr keptNames = new Array;
    for (const std::string& name : kept)
        keptNames->add(name);
    Object result;
    result.set("deleted", names);
    result.set("kept", keptNames);
    call.sendJson(HTTPResponse::HTTP_OK, result);
}

// The videos that running timelapses still write to or are about to.
std::set<std::string> busyVideos(Context& context)
{
    std::set<std::string> names;
    for (const Studio::TimelapseInfo& info : context.studio.timelapses())
        if (!info.progress.lastVideo.empty())
            names.insert(Poco::Path(info.progress.lastVideo).getFileName());
    return names;
}

// Whether an event that starts at stamp may still be running: while the
// watch is in an event, every event after the last ended one.
bool eventBusy(const Studio::MotionInfo& motion, const std::string& stamp)
{
    if (!motion.inEvent)
        return false;
    if (!motion.last)
        return true;
    const std::string lastEnd = Poco::DateTimeFormatter::format(motion.last->last, "%Y%m%dT%H%M%S");
    return stamp > lastEnd;
}

void deletePicture(Context& context, Call& call)
{
    const std::vector<Media::File> files = Media::isPictureName(call.param(0))
                                               ? context.media.findAll(call.param(0))
                                               : std::vector<Media::File>();
    if (files.empty())
        throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::notFound);
    for (const Media::File& file : files)
        removeFile(context, file, call);
    sendDeleted(call, {files.front().name});
}

void deleteVideo(Context& context, Call& call)
{
    const std::vector<Media::File> files = context.media.findAll(call.param(0));
    if (files.empty() || !Media::isVideoName(call.param(0)))
        throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::notFound);
    if (busyVideos(context).count(call.param(0)))
        throw HttpError(HTTPResponse::HTTP_CONFLICT, Messages::videoInUse + call.param(0));
    for (const Media::File& file : files)
        removeFile(context, file, call);
    sendDeleted(call, {files.front().name});
}

void deletePictureDay(Context& context, Call& call)
{
    const DaySpan day = queryDay(call);
    if (day.empty())
        throw HttpError(HTTPResponse::HTTP_BAD_REQUEST, Messages::badDay);
    std::vector<std::string> deleted, kept;
    for (const Media::File& picture : context.media.pictures())
        if (day.holds(stampOf(picture)))
        {
            const std::vector<Media::File> copies = context.media.findAll(picture.name);
            if (anyKept(copies))
            {
                kept.push_back(picture.name);
                continue;
            }
            for (const Media::File& file : copies)
                removeFile(context, file, call);
            deleted.push_back(picture.name);
        }
    sendDeleted(call, deleted, kept);
}

void deleteVideoDay(Context& context, Call& call)
{
    const DaySpan day = queryDay(call);
    if (day.empty())
        throw HttpError(HTTPResponse::HTTP_BAD_REQUEST, Messages::badDay);
    const std::set<std::string> busy = busyVideos(context);
    std::vector<std::string> deleted, kept;
    for (const Media::File& video : context.media.videos())
    {
        if (!day.holds(stampOf(video)))
            continue;
        const std::vector<Media::File> copies = context.media.findAll(video.name);
        if (busy.count(video.name) || anyKept(copies))
        {
            kept.push_back(video.name);
            continue;
        }
        for (const Media::File& file : copies)
            removeFile(context, file, call);
        deleted.push_back(video.name);
    }
    sendDeleted(call, deleted, kept);
}

// Removes an event's clip and picture, or refuses when it may be running.
bool removeEvent(Context& context, const EventFiles& event, const Studio::MotionInfo& motion, Call& call,
                 std::vector<std::string>& deleted)
{
    if (eventBusy(motion, event.stamp))
        return false;
    for (const std::optional<Media::File>& file :
         {event.clip ? std::optional<Media::File>(*event.clip) : std::nullopt, event.picture})
        if (file)
        {
            for (const Media::File& copy : context.events.findAll(file->name))
                removeFile(context, copy, call);
            deleted.push_back(file->name);
        }
    return true;
}

// An event, named by its clip or its picture: both go.
void deleteEvent(Context& context, Call& call)
{
    const std::string name = call.param(0);
    const Studio::MotionInfo motion = context.studio.motion();
    for (const EventFiles& event : eventFiles(context.events))
    {
        if ((!event.clip || event.clip->name != name) && (!event.picture || event.picture->name != name))
            continue;
        std::vector<std::string> deleted;
        if (!removeEvent(context, event, motion, call, deleted))
            throw HttpError(HTTPResponse::HTTP_CONFLICT, Messages::eventInUse + name);
        sendDeleted(call, deleted);
        return;
    }
    throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::notFound);
}

void deleteEventDay(Context& context, Call& call)
{
    const DaySpan day = queryDay(call);
    if (day.empty())
        throw HttpError(HTTPResponse::HTTP_BAD_REQUEST, Messages::badDay);
    const Studio::MotionInfo motion = context.studio.motion();
    std::vector<std::string> deleted, kept;
    for (const EventFiles& event : eventFiles(context.events))
    {
        if (!day.holds(event.stamp))
            continue;
        std::vector<Media::File> files;
        if (event.clip)
            files.push_back(*event.clip);
        if (event.picture)
            files.push_back(*event.picture);
        if (anyKept(files) || !removeEvent(context, event, motion, call, deleted))
            kept.push_back(event.clip ? event.clip->name : event.picture->name);
    }
    // The event being recorded has no files under their names yet: it is
    // kept, named by the time of its first motion.
    if (motion.eventFirst)
    {
        const std::string first = Poco::DateTimeFormatter::format(*motion.eventFirst, stampFormat);
        if (day.holds(first) && std::find_if(kept.begin(), kept.end(),
                                             [&](const std::string& name)
                                             { return name.find(first) != std::string::npos; }) == kept.end())
            kept.push_back(first);
    }
    sendDeleted(call, deleted, kept);
}

// Marks files of the program's own kept (POST) or no longer kept (DELETE)
// with a marker beside each, which retention and loop recording honour.
void markKept(Context& context, Call& call, const std::vector<Media::File>& files)
{
    if (files.empty())
        throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::notFound);
    const bool kept = call.request.getMethod() == Poco::Net::HTTPRequest::HTTP_POST;
    try
    {
        for (const Media::File& file : files)
            Retention::keep(file.path, kept);
    }
    catch (const Poco::Exception& exc)
    {
        throw HttpError(HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, exc.displayText());
    }
    for (const Media::File& file : files)
        context.logger.notice((kept ? Messages::markedKept : Messages::unmarkedKept) + file.path +
                              " (web, from " + call.request.clientAddress().host().toString() + ")");
    Object result;
    result.set("name", call.param(0));
    result.set("kept", kept);
    call.sendJson(HTTPResponse::HTTP_OK, result);
}

void keepPicture(Context& context, Call& call)
{
    markKept(context, call,
             Media::isPictureName(call.param(0)) ? context.media.findAll(call.param(0))
                                                 : std::vector<Media::File>());
}

void keepVideo(Context& context, Call& call)
{
    markKept(context, call,
             Media::isVideoName(call.param(0)) ? context.media.findAll(call.param(0))
                                               : std::vector<Media::File>());
}

// An event, named by its clip or its picture: both are kept.
void keepEvent(Context& context, Call& call)
{
    const std::string name = call.param(0);
    std::vector<Media::File> files;
    for (const EventFiles& event : eventFiles(context.events))
        if ((event.clip && event.clip->name == name) || (event.picture && event.picture->name == name))
        {
            if (event.clip)
                files.push_back(*event.clip);
            if (event.picture)
                files.push_back(*event.picture);
            break;
        }
    markKept(context, call, files);
}

void playEvent(Context& context, Call& call)
{
    playVideo(context, call, videoOf(context.events, call.param(0)));
}
} // namespace

std::vector<Route> routes(Context& context)
{
    using Function = void (*)(Context&, Call&);
    const struct
    {
        const char* method;
        const char* pattern;
        Function function;
        bool stream;
    } table[] = {
        {"GET", "/", page, false},
        {"GET", "/page/*", asset, false},
        {"GET", "/favicon.ico", favicon, false},
        {"GET", "/stream.mjpg", stream, true},
        {"GET", "/?action=stream", stream, true},
        {"GET", "/snapshot.jpg", snapshot, false},
        {"GET", "/?action=snapshot", snapshot, false},
        {"GET", "/latest.jpg", latest, false},
        {"GET", "/pictures/*", picture, false},
        {"GET", "/videos/*", video, false},
        {"DELETE", "/pictures/*", deletePicture, false},
        {"DELETE", "/videos/*", deleteVideo, false},
        {"DELETE", "/api/pictures", deletePictureDay, false},
        {"DELETE", "/api/videos", deleteVideoDay, false},
        {"DELETE", "/motion/*", deleteEvent, false},
        {"DELETE", "/api/motion/events", deleteEventDay, false},
        {"POST", "/api/pictures/*/keep", keepPicture, false},
        {"DELETE", "/api/pictures/*/keep", keepPicture, false},
        {"POST", "/api/videos/*/keep", keepVideo, false},
        {"DELETE", "/api/videos/*/keep", keepVideo, false},
        {"POST", "/api/motion/events/*/keep", keepEvent, false},
        {"DELETE", "/api/motion/events/*/keep", keepEvent, false},
        {"GET", "/videos/*/frames/*", videoFrame, false},
        {"GET", "/play/*", play, true},
        {"GET", "/api/status", status, false},
        {"GET", "/api/pictures", pictures, false},
        {"GET", "/api/days", days, false},
        {"POST", "/api/pictures", takePicture, false},
        {"GET", "/api/videos", videos, false},
        {"GET", "/api/videos/*", videoInfo, false},
        {"POST", "/api/timelapses", startTimelapse, false},
        {"DELETE", "/api/timelapses/*", stopTimelapse, false},
        {"GET", "/api/motion", motionState, false},
        {"GET", "/api/motion/events", motionEvents, false},
        {"POST", "/api/motion", startMotion, false},
        {"DELETE", "/api/motion", stopMotion, false},
        {"GET", "/motion/*", eventFile, false},
        {"GET", "/motion/*/frames/*", eventFrame, false},
        {"GET", "/play/motion/*", playEvent, true},
        {"POST", "/api/renders", Renders::start, false},
        {"GET", "/api/renders", Renders::list, false},
        {"GET", "/api/renders/*", Renders::get, false},
        {"DELETE", "/api/renders/*", Renders::remove, false},
        {"GET", "/renders/*/*", Renders::film, false},
    };
    std::vector<Route> result;
    for (const auto& row : table)
    {
        const Function function = row.function;
        result.push_back({row.method, row.pattern,
                          [&context, function](Call& call) { function(context, call); }, row.stream});
    }
    return result;
}
} // namespace Web

namespace Web
{
std::vector<Route> boardRoutes(std::vector<Context*> cameras)
{
    std::vector<Route> result = routes(*cameras.front());
    for (Context* context : cameras)
        for (Route& route : routes(*context))
        {
            // The page is the board's, and the old live view's addresses only
            // ever meant the one camera.
            if (route.pattern == "/" || route.pattern == "/favicon.ico" ||
                Poco::startsWith(route.pattern, std::string("/page/")) ||
                Poco::startsWith(route.pattern, std::string("/?")))
                continue;
            const std::string& name = context->studio.name();
            route.pattern = Poco::startsWith(route.pattern, std::string("/api/"))
                                ? "/api/cameras/" + name + route.pattern.substr(4)
                                : "/cameras/" + name + route.pattern;
            result.push_back(std::move(route));
        }
    result.push_back({"GET", "/api/cameras",
                      [cameras](Call& call)
                      {
                          Array::Ptr list = new Array;
                          for (Context* context : cameras)
                          {
                              const std::string& name = context->studio.name();
                              const Studio::MotionInfo motion = context->studio.motion();
                              Object::Ptr camera = new Object;
                              camera->set("name", name);
                              camera->set("base", "/cameras/" + name);
                              camera->set("api", "/api/cameras/" + name);
                              camera->set("stream", "/cameras/" + name + "/stream.mjpg");
                              camera->set("snapshot", "/cameras/" + name + "/snapshot.jpg");
                              camera->set("camera", cameraJson(context->studio.cameraState()));
                              camera->set("motion", motion.on);
                              camera->set("inEvent", motion.inEvent);
                              camera->set("timelapses", static_cast<int>(context->studio.timelapses().size()));
                              camera->set("streamClients", context->hub.clients());
                              list->add(camera);
                          }
                          Object result;
                          result.set("cameras", list);
                          call.sendJson(HTTPResponse::HTTP_OK, result);
                      },
                      false});
    return result;
}
} // namespace Web
