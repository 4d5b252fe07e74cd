#include "web/Live.h"

#include "core/Studio.h"
#include "web/Handlers.h"

#include <Poco/Exception.h>
#include <Poco/Net/StreamSocket.h>

#include <sys/socket.h>

using Poco::Net::HTTPResponse;

namespace Web::Live
{
namespace
{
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
} // namespace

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
} // namespace Web::Live
