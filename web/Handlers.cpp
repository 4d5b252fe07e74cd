/*
 * Sends stored pictures, videos and single frames, describes them as JSON, pairs motion clips with
 * their pictures, and deletes files or marks them to keep. The three senders of video open their
 * file through withVideo, which looks the name up again when the file has gone, and they do so
 * before anything is sent, so that a failure can still become an error status. Times are compared
 * as 15-character stamps cut out of file names, whose order as text is their order in time.
 * Deletion by name and by day both end in removeFile and answer through sendDeleted. Failures
 * leave the functions as HttpError.
 */
#include "web/Handlers.h"

#include "core/Retention.h"
#include "media/AviFrames.h"
#include "media/FrameTime.h"
#include "media/MjpegAviReader.h"
#include "web/LogOnce.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/NumberFormatter.h>
#include <Poco/Path.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <thread>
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

// One part; false when the client is gone or does not read.
bool sendPart(std::ostream& out, const std::vector<unsigned char>& jpeg, const Poco::Timestamp& captured)
{
    // The exact length lets a client take the picture in one piece instead of searching its bytes
    // for the next boundary.
    out << "--" << boundary << "\r\nContent-Type: image/jpeg\r\nContent-Length: " << jpeg.size()
        << "\r\nX-Timestamp: " << epochSeconds(captured) << "\r\n\r\n";
    out.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    out << "\r\n";
    // Pushes the part out now, so that the picture is seen when it is due and a failed write shows
    // in the stream's state below.
    out.flush();
    return out.good();
}

// "0", "17": a frame number as the program writes it, nothing else.
std::optional<std::uint64_t> frameNumber(const std::string& text)
{
    // At most 15 digits may stand before the suffix: the largest, 999999999999999, fits 64 bits,
    // so that stoull below cannot overflow. A bare ".jpg" has no digits and is refused.
    const std::string suffix = ".jpg";
    if (text.size() <= suffix.size() || text.size() > suffix.size() + 15 ||
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::nullopt;
    const std::string digits = text.substr(0, text.size() - suffix.size());
    // One spelling for each frame: "0.jpg" and "17.jpg" pass, "017.jpg" does not.
    if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }) ||
        (digits.size() > 1 && digits[0] == '0'))
        return std::nullopt;
    return std::stoull(digits);
}

// Owns a file descriptor opened for reading and closes it at the end of its scope. It cannot be
// copied, since two owners would close the same descriptor twice. A failed open does not throw:
// callers must look at fd() first.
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
    // Negative when the file could not be opened; there is nothing to close then.
    int _fd;
};
} // namespace

std::string isoTime(const Poco::Timestamp& time)
{
    return Poco::DateTimeFormatter::format(time, Poco::DateTimeFormat::ISO8601_FORMAT);
}

std::string epochSeconds(const Poco::Timestamp& time)
{
    const Poco::Timestamp::TimeVal micros = time.epochMicroseconds();
    // The fraction is padded to six digits: 42 microseconds must read ".000042", as ".42" would be
    // 420000 of them.
    return std::to_string(micros / 1000000) + "." + Poco::NumberFormatter::format0(micros % 1000000, 6);
}

// Everything is set before send(), which writes the headers. With neither chunks nor a length,
// only the closed connection marks the end of the body, hence no keep-alive. The send timeout
// turns a write that blocks too long into a failed one, which ends the stream through sendPart.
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

bool headOnly(const Call& call)
{
    return call.request.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD;
}

void dropSlowReader(Context& context, Call& call, const Uptake& uptake)
{
    // One instance for all clients and threads, so that the limit on logging holds for them
    // together and not for each.
    static LogOnce slowReaders;
    if (!slowReaders.due())
        return;
    context.logger.warning(Messages::slowReader + call.request.clientAddress().host().toString() + " (" +
                           std::to_string(uptake.lastWindowPictures()) + Messages::slowReaderPictures +
                           std::to_string(Uptake::window.count()) + " s)");
}

void setSpace(Object& object, const std::optional<Timer::DiskSpace::Space>& space)
{
    if (space)
    {
        object.set("freeSpace", static_cast<Poco::UInt64>(space->available));
        object.set("totalSpace", static_cast<Poco::UInt64>(space->total));
    }
    else
    {
        // An empty Var becomes null in the JSON, so that both keys are there in either case.
        object.set("freeSpace", Poco::Dynamic::Var());
        object.set("totalSpace", Poco::Dynamic::Var());
    }
}

Object::Ptr fileJson(const Media::File& file, const std::string& url)
{
    Object::Ptr object = new Object;
    object->set("name", file.name);
    object->set("size", static_cast<Poco::UInt64>(file.size));
    object->set("modified", isoTime(file.modified));
    // The prefix and the name are joined as they are, so url has to end with its own separator.
    object->set("url", url + file.name);
    object->set("kept", Retention::isKept(file.path));
    return object;
}

Object::Ptr videoJson(const Media::Video& video, const std::string& url, const std::string& playUrl,
                      bool recording)
{
    Object::Ptr object = fileJson(video, url);
    object->set("frames", static_cast<Poco::Int64>(video.frames));
    object->set("fps", video.fps);
    object->set("seconds", video.seconds());
    object->set("play", playUrl + video.name);
    // The first 15 characters are the first stamp: "20160102T030405 - 20160102T030912.avi" gives
    // "20160102T030405". withVideo takes this short form too, as it leaves the name to findVideo.
    object->set("stableUrl", url + video.name.substr(0, 15));
    object->set("recording", recording);
    return object;
}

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
    // The text must be the number exactly as it is written back, so that a spelling such as "0160"
    // is not taken for 160, and each thumbnail has one URL.
    if (!Thumbnails::allowedWidth(pixels) || width != std::to_string(pixels))
        throw HttpError(HTTPResponse::HTTP_BAD_REQUEST, Messages::badWidth);
    const auto bytes = context.thumbnails.get(picture.path, pixels);
    if (!bytes)
        throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::notPicture);
    call.sendBytes("image/jpeg", bytes->data(), bytes->size());
}

// Calls use up to five times, each time with a fresh look-up, so use must be able to run again
// after it returned false. A name that is not found ends the loop at once; five failed openings
// end in the same 404. Exceptions from use pass through.
void withVideo(const Media& media, const std::string& name,
               const std::function<bool(const Media::File&)>& use)
{
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        const std::optional<Media::File> video = media.findVideo(name);
        if (!video)
            break;
        if (use(*video))
            return;
    }
    throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::notFound);
}

void sendVideo(Call& call, const Media& media)
{
    withVideo(media, call.param(0),
              [&](const Media::File& video)
              {
                  // Set anew at each attempt, as the file may have another name after a look-up.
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
                      // Makes withVideo look the name up again; any other error has gone on to the
                      // caller.
                      return false;
                  }
                  return true;
              });
}

// The reader is opened before startStream, because after the headers are out a missing video could
// no longer be answered with 404. A HEAD request therefore gets that 404 as well.
void playVideo(Context& context, Call& call, const Media& media)
{
    std::unique_ptr<MjpegAviReader> reader;
    withVideo(media, call.param(0),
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
        // Each due time is counted from the start, not from the frame before, so that delays do
        // not add up: at 25 fps frame 50 is due after 2 s. After a slow write the next frames are
        // already due and go out without a wait until the stream has caught up.
        const auto due =
            start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * index);
        // In short steps, so that a stopping server does not wait for a slow video.
        while (!call.stopping() && std::chrono::steady_clock::now() < due)
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                due - std::chrono::steady_clock::now(), std::chrono::milliseconds(100)));
        // Taken after the wait, so that only the time spent on sending counts against the client.
        const auto begun = Uptake::Clock::now();
        if (!sendPart(out, jpeg, Poco::Timestamp()))
            return;
        if (!uptake.sent(begun, Uptake::Clock::now()))
            return dropSlowReader(context, call, uptake);
    }
    // Closes the multipart body when the video has ended or the server stops; a client that is
    // gone or too slow does not get here.
    out << "--" << boundary << "--\r\n";
}

void sendFrame(Call& call, const Media& media)
{
    // A malformed number is answered like a missing video, with 404, before any file is opened.
    const auto n = frameNumber(call.param(1));
    if (!n)
        throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::notFound);
    // Declared outside the callback and ahead of source, so that the descriptor stays open for all
    // reads below. They go through the descriptor, so a rename in the meantime does not disturb
    // them. A second attempt's emplace closes the descriptor of the first.
    std::optional<OpenFile> file;
    withVideo(media, call.param(0),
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

// Cuts the stamp out by its place: after "IMG_" in a picture's name, at the start of a video's. A
// bare stamp is checked by dressing it up as a picture's name, so that the rule for its form stays
// in one place.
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
    // Empty for a name of another form. Such a stamp sorts before every real one and so lies
    // within no given day.
    return stampOfName(file.name).value_or(std::string());
}

int queryOffset(const Call& call)
{
    return call.queryNumber("offset", 0, -14 * 60, 14 * 60);
}

DaySpan queryDay(const Call& call)
{
    const std::string day = call.query("day");
    const int offset = queryOffset(call);
    // The empty span holds every stamp, so a caller that must have a day has to check for it, as
    // removeFilesOfDay does.
    if (day.empty())
        return {};
    const auto isDigits = [&](std::size_t from, std::size_t count)
    {
        return std::all_of(day.begin() + from, day.begin() + from + count,
                           [](unsigned char c) { return c >= '0' && c <= '9'; });
    };
    // The length is checked first: it keeps the indexes and isDigits within the text. With digits
    // alone in the three fields, stoi below cannot throw.
    if (day.size() != 10 || day[4] != '-' || day[7] != '-' || !isDigits(0, 4) || !isDigits(5, 2) ||
        !isDigits(8, 2))
        throw HttpError(HTTPResponse::HTTP_BAD_REQUEST, Messages::badDay);
    const int year = std::stoi(day.substr(0, 4));
    const int month = std::stoi(day.substr(5, 2));
    const int dayOfMonth = std::stoi(day.substr(8, 2));
    // Refuses dates of the right form that do not exist, such as 2016-02-30.
    if (!Poco::DateTime::isValid(year, month, dayOfMonth))
        throw HttpError(HTTPResponse::HTTP_BAD_REQUEST, Messages::badDay);
    // Its midnight, in UTC.
    const Poco::DateTime start = Poco::DateTime(year, month, dayOfMonth) - Poco::Timespan(0, 0, offset, 0, 0);
    // For 2016-01-02 at offset 60 the span runs from "20160101T230000" up to, but not including,
    // "20160102T230000".
    return {Poco::DateTimeFormatter::format(start, stampFormat),
            Poco::DateTimeFormatter::format(start + Poco::Timespan(1, 0, 0, 0, 0), stampFormat)};
}

// An event's picture is of a moment between its first and last motion, so
// its stamp ("IMG_<stamp>Z.jpg") falls within the two of its clip's name
// ("<first> - <last>.avi").
std::vector<EventFiles> eventFiles(const Media& media)
{
    std::vector<EventFiles> events;
    // First stamp to index in events. Indexes stay right while the vector grows, where pointers
    // would not. Of two clips with the same first stamp the later one is found.
    std::map<std::string, std::size_t> byFirst;
    for (Media::Video& clip : media.videos())
    {
        // Copied out before the clip is moved into its event.
        const std::string first = clip.name.substr(0, 15);
        byFirst[first] = events.size();
        events.push_back({first, std::move(clip), std::nullopt});
    }
    for (Media::File& picture : media.pictures())
    {
        const std::string stamp = picture.name.substr(4, 15);
        // The first clip that starts after the picture; the one before it is the latest that
        // starts no later. With clips starting at 03:00:00 and 04:00:00, a picture of 03:04:05
        // finds the second here and steps back to the first.
        auto clip = byFirst.upper_bound(stamp);
        if (clip != byFirst.begin())
        {
            EventFiles& event = events[(--clip)->second];
            // The last stamp follows 15 characters of first stamp and the 3 of " - ", hence 18. A
            // clip takes one picture; a further one within its time becomes an event of its own,
            // as does one after its end.
            if (!event.picture && stamp <= event.clip->name.substr(18, 15))
            {
                event.picture = std::move(picture);
                continue;
            }
        }
        events.push_back({stamp, std::nullopt, std::move(picture)});
    }
    // Only now, as sorting makes the indexes in byFirst useless. Events with equal stamps keep
    // their order, clips ahead of lone pictures.
    std::stable_sort(events.begin(), events.end(),
                     [](const EventFiles& a, const EventFiles& b) { return a.stamp > b.stamp; });
    return events;
}

std::vector<Media::File> copiesOf(const Media& media, const std::string& name,
                                  bool (*hasForm)(const std::string&))
{
    // A name of the wrong form never reaches the look-up and gives an empty list, which
    // removeCopies and markKept answer with 404.
    return hasForm(name) ? media.findAll(name) : std::vector<Media::File>();
}

void removeFile(Context& context, const Media::File& file, const Call& call)
{
    // When the file is already gone, the rest still runs, so that its thumbnails and marker are
    // cleared too.
    if (::unlink(file.path.c_str()) != 0 && errno != ENOENT)
    {
        // Taken at once, as the calls below may change errno. The log gets the full path, the
        // client only the name.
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
        // Only a warning: the file itself is deleted by now, and the answer must say so.
        context.logger.warning(exc.displayText());
    }
    context.logger.notice(Messages::deleted + file.path + " (web, from " +
                          call.request.clientAddress().host().toString() + ")");
}

void removeCopies(Context& context, Call& call, const std::vector<Media::File>& copies)
{
    if (copies.empty())
        throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::notFound);
    // If one copy cannot be deleted, the exception ends the loop; the copies before it stay
    // deleted.
    for (const Media::File& file : copies)
        removeFile(context, file, call);
    sendDeleted(call, {copies.front().name});
}

void removeFilesOfDay(Context& context, Call& call, const std::vector<Media::File>& files,
                      const std::set<std::string>& busy)
{
    const DaySpan day = queryDay(call);
    // This check must come first: an empty span holds every stamp, so without it a request that
    // names no day would delete the files of all days.
    if (day.empty())
        throw HttpError(HTTPResponse::HTTP_BAD_REQUEST, Messages::badDay);
    std::vector<std::string> deleted, kept;
    for (const Media::File& file : files)
    {
        if (!day.holds(stampOf(file)))
            continue;
        // Looked up by name, so that copies that are not in files are found as well. One copy
        // marked to keep saves them all.
        const std::vector<Media::File> copies = context.media.findAll(file.name);
        if (busy.count(file.name) || anyKept(copies))
        {
            kept.push_back(file.name);
            continue;
        }
        for (const Media::File& copy : copies)
            removeFile(context, copy, call);
        deleted.push_back(file.name);
    }
    sendDeleted(call, deleted, kept);
}

bool anyKept(const std::vector<Media::File>& files)
{
    return std::any_of(files.begin(), files.end(),
                       [](const Media::File& file) { return Retention::isKept(file.path); });
}

void sendDeleted(Call& call, const std::vector<std::string>& deleted, const std::vector<std::string>& kept)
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

void markKept(Context& context, Call& call, const std::vector<Media::File>& files)
{
    if (files.empty())
        throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::notFound);
    // Any method but POST takes the mark away, so the routes decide which requests get here.
    const bool kept = call.request.getMethod() == Poco::Net::HTTPRequest::HTTP_POST;
    try
    {
        // Not undone on failure: files handled before the one that threw keep their new state,
        // although the client gets an error and nothing is logged as marked.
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
} // namespace Web
