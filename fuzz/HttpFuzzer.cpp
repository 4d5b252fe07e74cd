// Raw bytes from the network through the web interface: each input is sent
// as it is over a fresh loopback connection to the program's own server and
// route table, as a client would send it (one request, several pipelined,
// or garbage), and the answer is read to its end. The server runs once for
// the whole session, over a Studio whose camera is an image sequence that
// does not exist, so a snapshot or a picture fails at the open; in its
// directory ".pictures" is a plain file, and so is "timelapses", the folder
// that timelapses started from the page would get folders of their own in,
// so a timelapse fails at once, and
// the live view's hub is stopped, so a stream ends after its header. Every
// input passes the check of raw request forms in front of Poco's parser
// (web/RequestReader), which also reads the bytes on their own, whole and in
// pieces as the server's loop reads them (the two must agree). The same
// bytes also go to the login's check of an Authorization header, a cookie
// and an address.
//
// A fault is anything the sanitizers report, an answer that is not HTTP, a
// file written, or a timelapse or motion watch left running.

#include "core/Studio.h"
#include "fuzz/Sandbox.h"
#include "web/Api.h"
#include "web/Guard.h"
#include "web/Media.h"
#include "web/RequestReader.h"
#include "web/Server.h"
#include "web/StreamHub.h"

#include <Poco/Logger.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <string>

namespace
{
// A picture of the program's own name form, so that the listing, the
// newest picture and a picture by name have something to find.
constexpr const char* pictureName = "IMG_20160102T030405Z.jpg";

struct Program
{
    explicit Program(const std::string& dir)
        : logger(Sandbox::quietLogger("http-fuzzer")), studio(studioConfig(dir), logger),
          media(Web::Media::Places{{dir}, {dir}}),
          events(Web::Media::Places{{dir + "events/"}, {dir + "events/"}}),
          hub(studio.feed(), 10, false, logger), context{studio, hub,        media,
                                                         events, thumbnails, logger,
                                                         "fuzz", dir,        dir + "timelapses/", ""},
          server(std::make_unique<Web::Server>(serverSettings(), Web::routes(context), logger))
    {
        hub.stop();
    }

    static Web::Settings serverSettings()
    {
        Web::Settings settings;
        settings.port = 0;
        // The corpus names the server "a", so that its requests get past the
        // host check to the routes.
        settings.hosts = {"a"};
        return settings;
    }

    static Studio::Config studioConfig(const std::string& dir)
    {
        Studio::Config config;
        config.camera.source = dir + "missing/%03d.png";
        config.cameraTimeout = std::chrono::milliseconds(100);
        config.motion.path = dir + "events/";
        return config;
    }

    Poco::Logger& logger;
    Studio studio;
    Web::Media media;
    Web::Media events;
    Web::StreamHub hub;
    Web::Thumbnails thumbnails;
    Web::Context context;
    std::unique_ptr<Web::Server> server;
};

std::filesystem::path workDir;
std::set<std::string> workDirFiles;
Program* program = nullptr;

void endProgram()
{
    delete program;
    program = nullptr;
}

std::set<std::string> filesIn(const std::filesystem::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// Sends the input, ends the sending side and reads the answer to its end
// (the server closes the connection after the last request it could read).
std::string exchange(const std::uint8_t* data, std::size_t size)
{
    Poco::Net::StreamSocket socket;
    socket.connect(Poco::Net::SocketAddress("127.0.0.1", program->server->port()));
    // A server that stops answering is found by libFuzzer's time limit.
    socket.setReceiveTimeout(Poco::Timespan(30, 0));
    std::size_t sent = 0;
    try
    {
        while (sent < size)
            sent += static_cast<std::size_t>(
                socket.sendBytes(data + sent, static_cast<int>(std::min<std::size_t>(size - sent, 65536))));
        socket.shutdownSend();
    }
    catch (const Poco::Net::NetException&)
    {
        // The server may close the connection before all was sent: a request
        // too large, or a broken one answered at once.
    }
    catch (const Poco::IOException&)
    {
    }
    std::string answer;
    char buffer[16384];
    try
    {
        for (int n; (n = socket.receiveBytes(buffer, sizeof buffer)) > 0;)
            answer.append(buffer, static_cast<std::size_t>(n));
    }
    catch (const Poco::Net::ConnectionResetException&)
    {
        // Closed with the rest of the input unread.
    }
    return answer;
}

// The smallest JPEG header is enough: pictures are served as they are.
void writePicture()
{
    std::ofstream(workDir / pictureName, std::ios::binary) << std::string("\xff\xd8\xff\xd9", 4);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    workDir = Sandbox::create("http-fuzzer");
    writePicture();
    std::ofstream(workDir / "timelapses") << "not a folder";
    workDirFiles = filesIn(workDir);
    program = new Program(workDir.string() + "/");
    // Registered after the directory's removal, so run before it.
    std::atexit(endProgram);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string answer = exchange(data, size);
    if (!answer.empty() && answer.compare(0, 7, "HTTP/1.") != 0)
    {
        std::cerr << "not an HTTP answer: " << answer.substr(0, 200) << std::endl;
        std::abort();
    }

    Web::Guard guard("lumivex", "secret");
    const std::string input(reinterpret_cast<const char*>(data), size);
    const Web::RequestForm form = Web::RequestForm::read(input, Web::Server::maxBodySize);
    if (form.verdict == Web::RequestForm::Verdict::Complete &&
        (form.skipped + form.headerSize > size || (!form.unframed && form.headerSize == 0)))
    {
        std::cerr << "a request's header read beyond the input" << std::endl;
        std::abort();
    }
    // Read as the server's loop reads it, in pieces as they come: the same.
    Web::RequestParser parser(Web::Server::maxBodySize);
    const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 13;
    Web::RequestForm piecemeal;
    for (std::size_t end = piece; piecemeal.verdict == Web::RequestForm::Verdict::Incomplete; end += piece)
    {
        piecemeal = parser.read(input.substr(0, std::min(end, size)));
        if (end >= size)
            break;
    }
    if (piecemeal.verdict != form.verdict ||
        (form.verdict == Web::RequestForm::Verdict::Complete &&
         (piecemeal.skipped != form.skipped || piecemeal.headerSize != form.headerSize ||
          piecemeal.bodySize != form.bodySize || piecemeal.unframed != form.unframed ||
          piecemeal.authorization != form.authorization || piecemeal.cookies != form.cookies)))
    {
        std::cerr << "a request read in pieces is read otherwise than whole" << std::endl;
        std::abort();
    }
    guard.check(input, input, "127.0.0.1");
    guard.check("Basic bHVtaXZleDpzZWNyZXQ=", input, input);

    // A watch started by the input is let go, and the picture an input may
    // delete is put back, so that every input meets the program in the same
    // state.
    program->studio.stopMotion();
    if (!std::filesystem::exists(workDir / pictureName))
        writePicture();
    if (!program->studio.timelapses().empty() || filesIn(workDir) != workDirFiles)
    {
        std::cerr << "the request left a timelapse running or changed the files" << std::endl;
        std::abort();
    }
    return 0;
}
