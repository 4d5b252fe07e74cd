// A network camera's answer, byte for byte, through the Motion-JPEG stream
// reader: each input is served as the whole answer of a peer on 127.0.0.1,
// which then closes, and the reader reads parts until it stops. Every part
// it gives must be bytes the peer sent, in one piece, and no larger than
// the reader allows.
//
// A fault is anything the sanitizers report, a part that is no piece of
// the input, or a read that does not end.

#include "camera/MjpegStream.h"

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Answers each connection with the current input and closes it. The input
// is set before the reader connects, and the reader is the only client.
class Peer
{
public:
    Peer() : _socket(Poco::Net::SocketAddress("127.0.0.1", 0)), _thread([this] { serve(); })
    {
        _thread.detach();
    }
    std::string url() const
    {
        return "http://127.0.0.1:" + std::to_string(_socket.address().port()) + "/stream.mjpg";
    }
    void answer(const std::uint8_t* data, std::size_t size)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _answer.assign(data, data + size);
    }

private:
    void serve()
    {
        for (;;)
        {
            try
            {
                Poco::Net::StreamSocket client = _socket.acceptConnection();
                std::vector<std::uint8_t> answer;
                {
                    std::lock_guard<std::mutex> lock(_mutex);
                    answer = _answer;
                }
                // Inputs are small: the socket's buffer holds them whole.
                for (std::size_t at = 0; at < answer.size();)
                {
                    const int sent = client.sendBytes(answer.data() + at, int(answer.size() - at));
                    if (sent <= 0)
                        break;
                    at += std::size_t(sent);
                }
                client.shutdownSend();
            }
            catch (const Poco::Exception&)
            {
            }
        }
    }

    Poco::Net::ServerSocket _socket;
    std::mutex _mutex;
    std::vector<std::uint8_t> _answer;
    std::thread _thread;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Made once, never destroyed: its thread waits in accept for good.
    static Peer* peer = new Peer;
    peer->answer(data, size);
    std::unique_ptr<Camera::MjpegStream> stream;
    try
    {
        stream = Camera::MjpegStream::open(peer->url(), std::chrono::milliseconds(2000));
    }
    catch (const Poco::ApplicationException&)
    {
        return 0;
    }
    if (!stream)
        return 0;
    std::vector<unsigned char> part;
    // A part takes at least a boundary line of three bytes.
    for (std::size_t parts = 0; stream->read(part); ++parts)
    {
        if (parts > size / 3 || part.size() > Camera::MjpegStream::maxPart ||
            (!part.empty() && std::search(data, data + size, part.begin(), part.end()) == data + size))
            std::abort();
    }
    return 0;
}
