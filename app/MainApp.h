#pragma once

#include "timer/ThreadVector.h"

#include <Poco/Util/Application.h>
#include <Poco/Util/OptionSet.h>

#include <string>
#include <vector>

// The application: command-line options, then an interactive shell that reads
// one command a line from standard input until "quit" or "exit".
class MainApp : public Poco::Util::Application
{
public:
    MainApp();
    ~MainApp() override;

    // Runs one shell line.
    void processInternalCLIOptions(std::string line);

    // The capture source for the next shot: LUMIVEX_CAMERA, else the
    // configuration key camera.source, else the first capture device.
    std::string cameraSource() const;

protected:
    void initialize(Poco::Util::Application& self) override;
    void uninitialize() override;
    void reinitialize(Poco::Util::Application& self) override;
    void defineOptions(Poco::Util::OptionSet& options) override;
    int main(const std::vector<std::string>& args) override;

private:
    void handleHelp(const std::string& name, const std::string& value);
    void handleVersion(const std::string& name, const std::string& value);
    void handleSnapPicture(const std::string& name, const std::string& value);
    void handleConfig(const std::string& name, const std::string& value);
    void displayHelp();
    void displayVersion();

    // Parses a "timelapse" line and starts the timelapse it describes.
    void handleTimelapse(std::string line);

    // Takes one dated picture into prefix and returns the exit status that
    // describes the outcome; failures are reported on standard error.
    int shoot(const std::string& prefix, bool verbose);

    bool _quit;
    ThreadVector _threadVector;
    int _exitCode = EXIT_OK;
};
