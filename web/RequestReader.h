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
    // "Expect: 100-continue": the client waits for a word before its body.
    bool expectsContinue = false;
    // The credentials it came with, so that the owner's requests can be told
    // apart before a thread takes them: the Authorization header, and the
    // Cookie headers joined.
    std::string authorization;
    std::string cookies;

    // Reads the first request in bytes; maxBodySize bounds how far ahead a
    // chunked body is checked.
    static RequestForm read(const std::string& bytes, std::size_t maxBodySize);
};

// Reads a request's form from bytes that grow as they come: each read goes
// on from where the last stopped, so a request sent a byte at a time costs
// time in proportion to its length, not to its square. It gives what
// RequestForm::read gives for the same bytes, however they were split.
class RequestParser
{
public:
    explicit RequestParser(std::size_t maxBodySize) : _maxBodySize(maxBodySize) {}

    // bytes: all of the request's bytes so far, the ones read before
    // unchanged. Once it is not Incomplete, the form stays as it is.
    const RequestForm& read(const std::string& bytes);

private:
    enum class Phase
    {
        Leading, // empty lines before the request
        Header,
        Chunks,
        Done
    };

    const RequestForm& done(RequestForm::Verdict verdict);
    void readHeader(const std::string& bytes);
    void readChunks(const std::string& bytes);

    const std::size_t _maxBodySize;
    RequestForm _form;
    Phase _phase = Phase::Leading;
    std::size_t _pos = 0;        // the next byte not read
    std::size_t _searchFrom = 0; // where a line's end is looked for
    bool _first = true;          // the request line is next
    int _lengths = 0;
    int _transfers = 0;
    std::string _length;
    std::string _transfer;
    std::size_t _bodyStart = 0;
    std::uint64_t _data = 0;
    // A chunk whose size line is read, and whose data is awaited.
    bool _inChunk = false;
    std::uint64_t _chunkSize = 0;
};

// A connection's socket that hands Poco one request, checked first: it is
// made with what was read of the connection so far and the form of the
// request at its start, and Poco then reads from here no byte beyond that
// request. So nothing of a next request sits in Poco's buffer unchecked. It
// shares the descriptor of the connection's own socket, which closes it.
class RequestReader : public Poco::Net::StreamSocketImpl
{
public:
    RequestReader(poco_socket_t descriptor, std::string pending, const RequestForm& form,
                  std::size_t maxBodySize);
    ~RequestReader() override;

    // The request's body is read to the connection's end, which then
    // closes.
    bool unframed() const { return _unframed; }
    // Drops what Poco left of the request (a body's end it did not ask
    // for), reading it from the socket if need be; false when it cannot be,
    // and the connection must close.
    bool finish();
    // What was read beyond the request: the start of the next one.
    std::string takePending() { return std::move(_pending); }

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
