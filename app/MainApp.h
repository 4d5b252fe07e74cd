#pragma once

#include "app/TimelapseSchedule.h"
#include "camera/Camera.h"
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

    // The camera settings for the next shot, from the environment and the
    // configuration loaded so far. Throws Poco::InvalidArgumentException for
    // a value out of range.
    Camera::Settings cameraSettings() const;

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
    void handleTimelapseOption(const std::string& name, const std::string& value);
    void displayHelp();
    void displayVersion();

    // Parses a "timelapse" line and starts the timelapse it describes.
    void handleTimelapse(std::string line);

    // Starts a timelapse and registers it; throws a framework exception when
    // its picture directory cannot be created.
    void startTimelapse(const TimelapseSchedule& schedule, const std::string& path);
    // Runs the shell and, with timelapses from the command line or the
    // configuration, goes on without it until SIGINT or SIGTERM.
    void runUntilQuit();
    void stopTimelapses();

    // Takes one dated picture into prefix and returns the exit status that
    // describes the outcome; failures are reported on standard error.
    int shoot(const Camera::Settings& settings, const std::string& prefix, bool verbose);

    bool _quit;
    ThreadVector _threadVector;
    std::vector<TimelapseSchedule> _unattended; // from --timelapse and timelapse.schedule
    int _exitCode = EXIT_OK;
};
