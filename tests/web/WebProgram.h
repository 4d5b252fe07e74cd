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
