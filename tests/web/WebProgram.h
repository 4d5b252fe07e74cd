#pragma once

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The program with its web interface on a free loopback port, in a fresh
// working directory.
class WebProgram
{
public:
    // configuration: lines of a properties file; http.port = 0 is added.
    WebProgram(const std::string& camera, const std::string& configuration = "",
               const std::vector<std::string>& args = {});
    ~WebProgram();

    const TestSupport::TempDir& dir() const { return _dir; }
    TestSupport::ChildProcess& process() { return *_process; }
    std::uint16_t port() const { return _port; }
    // Types quit and waits for the end.
    TestSupport::ProcessResult quit();

    Poco::JSON::Object::Ptr status() const;

private:
    TestSupport::TempDir _dir;
    std::unique_ptr<TestSupport::ChildProcess> _process;
    std::uint16_t _port = 0;
};

// A camera that sees a still scene and, every 4.6 s, a small object crossing
// it: an image sequence written into dir, played over and over.
std::string crossingObject(const TestSupport::TempDir& dir);
// Motion settings that make each crossing one short event, into events/.
constexpr const char* motionSettings =
    "motion.path = events\nmotion.gap = 1\nmotion.pre = 0.4\nmotion.post = 0.4";
