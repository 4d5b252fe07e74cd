#pragma once

#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Camera
{
// A Motion-JPEG stream over HTTP, as network cameras serve it: one response
// of type multipart/x-mixed-replace whose parts are JPEGs. Read here rather
// than through a demuxer, it costs one receive into a reused buffer and one
// copy a frame: a demuxer's line reads, packets and polls cost a board
// several times that at 720p.
//
// Every part is taken for a frame; the caller checks that it is a JPEG.
// A part with Content-Length is read to that length, one without it up to
// the next boundary line.
class MjpegStream
{
public:
    // Parts larger than this are refused: no camera frame comes near it, and
    // a length from a broken peer must not decide what a board allocates.
    static constexpr std::size_t maxPart = 32u << 20;

    // Redirects followed before the camera counts as not there.
    static constexpr int maxRedirects = 5;

    // Connects to url (http://[user:password@]host[:port]/path; the user
    // and password go as Basic authorisation) and reads the response header.
    // A redirect (301, 302, 303, 307, 308) is followed, up to maxRedirects
    // times, to the same host (by name, any port; the login goes along), and
    // to another host only with followRedirects: a device that answers for
    // the camera must not send the program to any address it likes.
    // Throws Poco::ApplicationException "Camera could not be opened!" when
    // the peer cannot be reached or gives no header within timeout (all
    // redirects together), or with the reason as its detail when a redirect
    // is refused or there are too many. Returns nullptr for an answer that is
    // no multipart stream of parts (a refused login, an error, a single
    // picture, a chunked body), which a general reader may still understand;
    // location then says where that answer came from (the url, or where its
    // redirects led), for that reader to open without redirects of its own.
    static std::unique_ptr<MjpegStream> open(const std::string& url, std::chrono::milliseconds timeout,
                                             bool followRedirects = false, std::string* location = nullptr);

    // Whether url is one this reader may open: plain http.
    static bool handles(const std::string& url);

    // The next part, in jpeg; false when the stream ended, broke its framing
    // or gave no whole part within the timeout.
    bool read(std::vector<unsigned char>& jpeg);

private:
    MjpegStream(const Poco::Net::StreamSocket& socket, std::chrono::milliseconds timeout);

    // One request to url: the stream, or nullptr and where a redirect
    // points (empty when the answer is none).
    static std::unique_ptr<MjpegStream> ask(const std::string& url, std::chrono::milliseconds timeout,
                                            std::chrono::steady_clock::time_point deadline,
                                            std::string& redirect);

    using Clock = std::chrono::steady_clock;

    // Receives more bytes into the buffer; false when the peer closed, the
    // receive failed, or the deadline passed.
    bool fill(Clock::time_point deadline);
    // The next line without its CR LF (or LF), in line; false as fill().
    bool readLine(std::string& line, Clock::time_point deadline);
    bool isBoundary(const std::string& line) const;

    Poco::Net::StreamSocket _socket;
    std::string _boundary; // from the header, without leading dashes; may be empty
    std::string _marker;   // the boundary line as the peer writes it, once seen
    const std::chrono::milliseconds _timeout;
    std::vector<unsigned char> _buffer;
    std::size_t _begin = 0; // unread bytes are [_begin, _end)
    std::size_t _end = 0;
};
} // namespace Camera
