/*
 * Starts the program as a child process with a web interface and hands tests its port. The
 * constructor writes the configuration, launches the child and blocks until its error output names
 * the port the system chose. Tests then ask over HTTP, and quit or the destructor closes the input
 * and waits for the end.
 */
#include "tests/web/WebProgram.h"

#include "tests/support/Http.h"
#include "tests/support/Sources.h"

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <fstream>
#include <regex>
#include <stdexcept>

WebProgram::WebProgram(const std::string& camera, const std::string& configuration,
                       const std::vector<std::string>& args)
{
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // child reads it.
    std::ofstream(_dir / "web.properties") << "http.port = 0\n" << configuration << "\n";
    std::vector<std::string> command{TestSupport::lumivexWithWeb(), "-f", _dir / "web.properties"};
    command.insert(command.end(), args.begin(), args.end());
    _process = std::make_unique<TestSupport::ChildProcess>(
        command, _dir.path(), std::map<std::string, std::optional<std::string>>{{"LUMIVEX_CAMERA", camera}});
    const std::regex listening("Web interface on http://127\\.0\\.0\\.1:([0-9]+)/");
    std::smatch match;
    std::string err;
    // match points into err, so err must outlive the lambda and stay unchanged until the port is
    // read.
    if (!TestSupport::waitFor([&] { return std::regex_search(err = _process->err(), match, listening); }))
        throw std::runtime_error("no web interface: " + _process->err());
    _port = static_cast<std::uint16_t>(std::stoi(match[1]));
}

WebProgram::~WebProgram()
{
    _process->closeInput();
    _process->wait();
}

TestSupport::ProcessResult WebProgram::quit()
{
    _process->write("quit\n");
    _process->closeInput();
    return _process->wait();
}

Poco::JSON::Object::Ptr WebProgram::status() const
{
    const auto reply = TestSupport::httpRequest(_port, "GET", "/api/status");
    EXPECT_EQ(reply.status, 200);
    return Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>();
}

std::string crossingObject(const TestSupport::TempDir& dir)
{
    const cv::Mat base = TestSupport::stillScene(1);
    cv::RNG rng(5);
    std::vector<cv::Mat> sequence;
    for (int i = 0; i < 30; ++i)
        sequence.push_back(TestSupport::noisyShot(base, rng, 2));
    // 25 shots with the object, so 30 + 25 + 60 = 115 in all.
    for (int x = 20; x < 270; x += 10)
        sequence.push_back(TestSupport::noisyShot(base, rng, 2, x));
    for (int i = 0; i < 60; ++i)
        sequence.push_back(TestSupport::noisyShot(base, rng, 2));
    return TestSupport::writeImageSequence(dir.path(), sequence);
}
