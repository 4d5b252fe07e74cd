#include "shell/Shell.h"

#include "camera/DateTimeString.h"
#include "core/Numbers.h"
#include "core/Board.h"
#include "core/Studio.h"
#include "core/TimelapseSchedule.h"
#include "shell/Messages.h"

#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <ostream>
#include <sstream>

namespace
{
std::vector<std::string> words(const std::string& line)
{
    const Poco::StringTokenizer tokens(line, " ", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    return {tokens.begin(), tokens.end()};
}

std::string describeCamera(const Camera::FeedState& state)
{
    std::ostringstream text;
    text << "Camera " << state.source << ": ";
    switch (state.kind)
    {
    case Camera::FeedState::Kind::Closed:
        text << Messages::cameraClosed;
        break;
    case Camera::FeedState::Kind::Open:
        text << Messages::cameraOpen << std::fixed << std::setprecision(1) << state.fps
             << Messages::framesPerSecond;
        break;
    case Camera::FeedState::Kind::Lost:
        text << Messages::cameraLost << DateTimeString().getISO(true, true, state.since) << ": "
             << state.reason;
        break;
    }
    return text.str();
}

std::string describeTimelapse(const Studio::TimelapseInfo& info)
{
    const auto& progress = info.progress;
    std::ostringstream text;
    text << "Timelapse " << info.number << " '" << info.name << "', started " << info.startedAt << ": "
         << info.schedule.describe() << "; " << progress.taken << " pictures taken, " << progress.failed
         << " failed";
    if (progress.missed > 0)
        text << ", " << progress.missed << Messages::missedWhileLost;
    if (progress.skipped > 0)
        text << ", " << progress.skipped << Messages::skippedLate;
    if (progress.waitingForPictures)
        text << "; " << Messages::waitingForPictures;
    text << "; last video: " << (progress.lastVideo.empty() ? "none" : progress.lastVideo)
         << "; last error: " << (progress.lastError.empty() ? "none" : progress.lastError) << "; free space: "
         << (info.space
                 ? Timer::formatBytes(info.space->available) + " of " + Timer::formatBytes(info.space->total)
                 : std::string("unknown"));
    return text.str();
}
std::string describeMotion(const Studio::MotionInfo& info)
{
    std::ostringstream text;
    text << "Motion watch: " << (info.on ? "on" : "off")
         << (info.waitingForCamera ? Messages::motionWaitingForCamera : "")
         << (info.inEvent ? ", in an event" : "") << ", " << info.events
         << (info.events == 1 ? " event" : " events") << "; last event: ";
    if (!info.last)
        text << "none";
    else
    {
        const Timer::MotionWatch::Event& event = *info.last;
        text << DateTimeString().getISO(true, true, event.first) << ", " << std::fixed << std::setprecision(1)
             << double(event.last - event.first) / 1e6 << " s, largest change " << event.largest << "%";
        if (!event.picture.empty())
            text << ", " << event.picture;
        if (!event.clip.empty())
            text << ", " << event.clip;
        if (!event.error.empty())
            text << "; error: " << event.error;
    }
    text << "; free space: "
         << (info.space
                 ? Timer::formatBytes(info.space->available) + " of " + Timer::formatBytes(info.space->total)
                 : std::string("unknown"));
    return text.str();
}

// A line per kind of media: "Motion events: 12 using 3.4 MB (1.1 MB kept), 5
// removed in the last day (2.0 MB), oldest: <name>".
std::string describeMedia(const Retention::Status& status)
{
    if (status.lastSweep.empty())
        return Messages::mediaNotSwept;
    std::ostringstream text;
    const Retention::Kind* kinds[] = {&status.motion, &status.timelapsePictures, &status.timelapseFolders,
                                      &status.shots};
    for (std::size_t i = 0; i < 4; ++i)
    {
        const Retention::Kind& kind = *kinds[i];
        text << (i ? "\n" : "") << Messages::mediaKinds[i] << ": " << kind.items << Messages::mediaUsing
             << Timer::formatBytes(kind.bytes) << " (" << Timer::formatBytes(kind.keptBytes)
             << Messages::mediaKept << kind.removedItemsDay << Messages::mediaRemoved
             << Timer::formatBytes(kind.removedDay) << Messages::mediaOldest
             << (kind.oldest.empty() ? "none" : kind.oldest);
    }
    return text.str();
}

// "Uploads to nas:cam: 3 waiting, 1.2 MB; 17 copied; last error: ..."
std::string describeUploads(const Studio::UploadInfo& info)
{
    const Upload::Uploader::Status& status = info.status;
    std::ostringstream text;
    text << Messages::uploadsTo << info.remote << ": " << status.items << Messages::uploadsWaiting
         << Timer::formatBytes(status.bytes) << "; " << status.copied << Messages::uploadsCopied
         << (status.failing ? Messages::uploadsFailing : "")
         << "; last error: " << (status.lastError.empty() ? "none" : status.lastError);
    return text.str();
}
} // namespace

Shell::Shell(Board& board, std::ostream& out, std::ostream& err, std::chrono::milliseconds settle)
    : _board(board), _studio(board.first()), _out(out), _err(err), _settle(settle)
{
}

const std::vector<Shell::Command>& Shell::commands()
{
    static const std::vector<Command> table = {
        {"picture", "", "takes a dated picture into the working directory", &Shell::picture},
        {"timelapse", "<start> <intervalSnap> <intervalCreate> <FPS>",
         "starts a timelapse (times in ms); 'timelapse help' shows the usage", &Shell::timelapse},
        {"status", "", "shows the camera, the running timelapses, the motion watch and the uploads",
         &Shell::status},
        {"stop", "<number>", "stops a running timelapse after its current picture or video", &Shell::stop},
        {"motion", "[start|stop]", "starts or stops the motion watch; alone, shows it", &Shell::motion},
        {"render", "<folder> <from> <to> <seconds>",
         "makes an MP4 film of a timelapse's pictures: folder . or a timelapse folder, from and to UTC "
         "stamps such as 20160102T030405 or - for the first and last picture, the film's length in seconds",
         &Shell::render},
        {"renders", "", "lists the films asked for and how far they are", &Shell::renders},
        {"help", "", "lists the commands", &Shell::help},
        {"quit", "", "ends the program", &Shell::quit},
        {"exit", "", "ends the program", &Shell::quit},
    };
    return table;
}

void Shell::execute(const std::string& line)
{
    const std::vector<std::string> tokens = words(line);
    if (tokens.empty())
        return;
    for (const Command& command : commands())
    {
        if (tokens[0] == command.name)
        {
            (this->*command.handler)(tokens, line);
            return;
        }
    }
    _out << Messages::unknownArgument << std::endl;
}

void Shell::picture(const std::vector<std::string>&, const std::string&)
{
    try
    {
        _studio.takePicture("", true, _settle);
    }
    catch (const Poco::Exception& exc)
    {
        _err << exc.displayText() << std::endl;
    }
    catch (const std::exception& exc)
    {
        _err << exc.what() << std::endl;
    }
}

void Shell::timelapse(const std::vector<std::string>&, const std::string& line)
{
    // The words after the command are not case-sensitive: "timelapse HELP".
    const std::vector<std::string> tokens = words(Poco::toLower(line));
    if (tokens.size() > 1 && tokens[1] == "help")
    {
        _out << Messages::timelapseUsage << std::endl;
        return;
    }
    if (tokens.size() != 5)
    {
        _out << Messages::timelapseWrongUse << std::endl;
        return;
    }
    try
    {
        const TimelapseSchedule schedule =
            TimelapseSchedule::parse({tokens[1], tokens[2], tokens[3], tokens[4]});
        _out << Messages::startingTimelapse << std::endl;
        _studio.startTimelapse(schedule, "");
    }
    catch (const TooManyTimelapsesException& exc)
    {
        _err << exc.message() << std::endl;
    }
    catch (const Poco::InvalidArgumentException& exc)
    {
        _err << exc.message() << std::endl;
    }
    catch (const Poco::Exception& exc)
    {
        _err << exc.displayText() << std::endl;
    }
}

void Shell::status(const std::vector<std::string>&, const std::string&)
{
    _out << describeCamera(_studio.cameraState()) << std::endl;
    const std::vector<Studio::TimelapseInfo> timelapses = _studio.timelapses();
    if (timelapses.empty())
        _out << Messages::noTimelapse << std::endl;
    for (const Studio::TimelapseInfo& info : timelapses)
        _out << describeTimelapse(info) << std::endl;
    _out << describeMotion(_studio.motion()) << std::endl;
    _out << describeMedia(_studio.retentionStatus()) << std::endl;
    if (const auto uploads = _studio.uploads())
        _out << describeUploads(*uploads) << std::endl;
}

void Shell::motion(const std::vector<std::string>& words, const std::string&)
{
    if (words.size() == 1)
        _out << describeMotion(_studio.motion()) << std::endl;
    else if (words.size() == 2 && words[1] == "start")
    {
        try
        {
            _out << (_studio.startMotion() ? Messages::motionStartedLine : Messages::motionAlreadyOn)
                 << std::endl;
        }
        catch (const Poco::Exception& exc)
        {
            _err << exc.displayText() << std::endl;
        }
    }
    else if (words.size() == 2 && words[1] == "stop")
        _out << (_studio.stopMotion() ? Messages::motionStoppedLine : Messages::motionAlreadyOff)
             << std::endl;
    else
        _out << Messages::motionUsage << std::endl;
}

void Shell::stop(const std::vector<std::string>& words, const std::string&)
{
    if (words.size() != 2)
    {
        _out << Messages::stopUsage << std::endl;
        return;
    }
    const Numbers::Whole whole = Numbers::readWhole(words[1]);
    const int number = whole.kind == Numbers::Whole::Kind::Valid && whole.value > 0 &&
                               whole.value <= std::numeric_limits<int>::max()
                           ? static_cast<int>(whole.value)
                           : 0;
    if (number == 0)
    {
        _err << Messages::invalidTimelapseNumber << words[1] << "'" << std::endl;
        return;
    }
    try
    {
        _studio.stopTimelapse(number);
        _out << Messages::timelapseStoppedLine << number << std::endl;
    }
    catch (const Poco::NotFoundException& exc)
    {
        _err << exc.message() << std::endl;
    }
}

void Shell::render(const std::vector<std::string>& words, const std::string&)
{
    if (words.size() != 5)
    {
        _out << Messages::renderUsage << std::endl;
        return;
    }
    Studio::RenderAsk ask;
    ask.folder = words[1];
    ask.from = words[2];
    ask.to = words[3];
    ask.selection.kind = Render::Selection::Kind::fitLength;
    if (!Numbers::readDecimal(words[4], ask.selection.seconds))
    {
        _err << Messages::invalidSeconds << words[4] << "'" << std::endl;
        return;
    }
    try
    {
        const Render::Record record = _studio.startRender(ask);
        _out << Messages::renderQueued1 << record.id << Messages::renderQueued2 << record.request.output
             << std::endl;
    }
    catch (const Poco::Exception& exc)
    {
        _err << exc.displayText() << std::endl;
    }
}

void Shell::renders(const std::vector<std::string>&, const std::string&)
{
    const std::vector<Render::Record> records = _studio.renders();
    if (records.empty())
        _out << Messages::noRenders << std::endl;
    for (const Render::Record& record : records)
    {
        _out << "Render " << record.id << ": " << Render::nameOf(record.state) << ", "
             << _studio.renderFolderOf(record) << " "
             << (record.request.span.from.empty() ? "-" : record.request.span.from) << " "
             << (record.request.span.to.empty() ? "-" : record.request.span.to) << ", " << record.framesDone
             << "/" << record.framesTotal << Messages::renderFrames;
        if (record.secondsLeft >= 0)
            _out << ", " << static_cast<long long>(std::ceil(record.secondsLeft))
                 << Messages::renderSecondsLeft;
        if (!record.encoder.empty())
            _out << ", " << record.encoder;
        _out << ": " << (record.reason.empty() ? record.request.output : record.reason) << std::endl;
    }
}

void Shell::help(const std::vector<std::string>&, const std::string&)
{
    // A usage too long for the column gets a line of its own.
    constexpr std::size_t width = 16;
    for (const Command& command : commands())
    {
        std::string usage = command.name;
        if (*command.arguments)
            usage += std::string(" ") + command.arguments;
        if (usage.size() > width)
            usage += "\n" + std::string(width + 2, ' ');
        else
            usage.resize(width, ' ');
        _out << "  " << usage << "  " << command.help << std::endl;
    }
}

void Shell::quit(const std::vector<std::string>&, const std::string&)
{
    _quit = true;
}
