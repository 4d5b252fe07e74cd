#pragma once

#include <Poco/Net/StreamSocketImpl.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Web
{
// What a request's raw bytes look like before Poco reads them. Poco's header
// parser is lax where a proxy in front may be strict, or the other way
// round: it takes "Transfer-Encoding : chunked" as another header, merges
// folded lines, skips lines without a colon, and leaves a chunked body's
// trailer to be read as the next request. Each is a way to make this
// server and a proxy see different requests, so each is refused here.
struct RequestForm
{
    enum class Verdict
    {
        Complete,   // the header (and a chunked body) is all there and sound
        Incomplete, // more bytes are needed
        Bad,        // a form refused: 400
        TooLarge    // the header is over maxHeaderSize: 431
    };

    static constexpr std::size_t maxHeaderSize = 64 * 1024;

    Verdict verdict = Verdict::Incomplete;
    // Bytes of leading empty lines, which are dropped (RFC 9112 2.2), and of
    // the header after them, through its empty line.
    std::size_t skipped = 0;
    std::size_t headerSize = 0;
    // Of the body: its length when known, which for a chunked body is its
    // length as sent, framing and all; unframed when the body is read to
    // the connection's end (a framing the server refuses anyway, or a
    // chunked body over maxBodySize), so that the connection closes after.
    std::uint64_t bodySize = 0;
    bool unframed = false;

    // Reads the first request in bytes; maxBodySize bounds how far ahead a
    // chunked body is checked.
    static RequestForm read(const std::string& bytes, std::size_t maxBodySize);
};

// A connection's socket that hands Poco one request at a time, checked
// first: readRequest reads a request's header (and a chunked body up to the
// largest the server takes) and checks its form, and Poco then reads from
// here no byte beyond that request. So nothing of a next request sits in
// Poco's buffer unchecked. It shares the descriptor of the connection's own
// socket, which closes it.
class RequestReader : public Poco::Net::StreamSocketImpl
{
public:
    RequestReader(poco_socket_t descriptor, std::size_t maxBodySize);
    ~RequestReader() override;

    // Waits for the next request and checks it: Complete when it is there
    // and Poco may read it, Incomplete when the client closed the
    // connection first, Bad or TooLarge when the request must be refused.
    // Throws what the socket throws (a time-out).
    RequestForm::Verdict readRequest();
    // The last request's body is read to the connection's end, which then
    // closes.
    bool unframed() const { return _unframed; }

    // Lets go of the descriptor without closing it: Poco's session closes
    // its socket as it ends, and the descriptor, closed there, could be
    // another connection's by the time the connection's own socket closes it.
    void close() override;
    int receiveBytes(void* buffer, int length, int flags = 0) override;
    bool poll(const Poco::Timespan& timeout, int mode) override;

private:
    const std::size_t _maxBodySize;
    std::string _pending;    // read from the socket, not yet handed on
    std::uint64_t _left = 0; // of the current request, to be handed on
    bool _unframed = false;
};
} // namespace Web
