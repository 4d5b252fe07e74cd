#include "upload/Uploader.h"

#include "upload/Messages.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/DigestStream.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/MD5Engine.h>
#include <Poco/Path.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/Timestamp.h>

#include <fstream>
#include <sys/stat.h>
#include <vector>

namespace Upload
{
namespace
{
const char* kindWord(Timer::FinishedKind kind)
{
    switch (kind)
    {
    case Timer::FinishedKind::event:
        return "event";
    case Timer::FinishedKind::picture:
        return "picture";
    case Timer::FinishedKind::video:
        return "video";
    case Timer::FinishedKind::shot:
        return "shot";
    }
    return "file";
}

// The size of a regular file; false when there is none (a link is none).
bool fileSize(const std::string& path, std::uint64_t& size)
{
    struct stat info
    {
    };
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

// rclone's last line that says something: its error.
std::string lastLine(const std::string& output)
{
    std::string text = Poco::trim(output);
    const std::size_t newline = text.rfind('\n');
    return newline == std::string::npos ? text : text.substr(newline + 1);
}

// What went wrong in a run of rclone: its own words when it could not
// start or was killed, else its status and its last line.
std::string failure(const Rclone::Result& result)
{
    return result.status < 0
               ? result.output
               : Messages::rcloneFailed + std::to_string(result.status) + ": " + lastLine(result.output);
}

// Whether path lies below the folder workingDir (relative paths without
// "..", or absolute ones inside it), so that its name below the remote is
// its name below workingDir.
bool below(const std::string& workingDir, const std::string& path)
{
    if (path.empty() || path.find("..") != std::string::npos || path.find('\n') != std::string::npos)
        return false;
    if (path[0] != '/')
        return true;
    const std::string folder = workingDir.back() == '/' ? workingDir : workingDir + "/";
    return path.compare(0, folder.size(), folder) == 0;
}

std::string utcNow()
{
    return Poco::DateTimeFormatter::format(Poco::Timestamp(), "%Y-%m-%dT%H:%M:%SZ");
}

std::string md5Of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Poco::OpenFileException(path);
    Poco::MD5Engine md5;
    Poco::DigestOutputStream out(md5);
    Poco::StreamCopier::copyStream(in, out);
    out.close();
    return Poco::DigestEngine::digestToHex(md5.digest());
}
} // namespace

Uploader::Uploader(Config config, Poco::Logger& logger)
    : _config(std::move(config)), _logger(logger), _workingDir(Poco::Path::current()),
      _rclone(_config.program), _journal(_config.journal)
{
    for (const Journal::Item& waiting : _journal.waiting())
    {
        Item item;
        item.number = waiting.number;
        item.path = waiting.path;
        fileSize(item.path, item.bytes);
        _tried.insert(item.number);
        _bytes += item.bytes;
        _queue.push_back(item);
    }
    if (!_queue.empty())
        _logger.information(Messages::uploadQueued + std::to_string(_queue.size()) +
                            Messages::uploadQueuedFromJournal);
    _thread = std::thread(&Uploader::run, this);
}

Uploader::~Uploader()
{
    stop();
}

void Uploader::stop()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    _rclone.stop();
    if (_thread.joinable())
        _thread.join();
}

void Uploader::finished(Timer::FinishedKind kind, const std::string& path)
{
    if (_config.kinds.count(kind) == 0)
        return;
    Item item;
    item.path = path;
    fileSize(path, item.bytes);
    {
        std::lock_guard<std::mutex> lock(_mutex);
        try
        {
            item.number = _journal.add(kindWord(kind), path).number;
        }
        catch (const Poco::Exception& exc)
        {
            // Copied all the same while the program runs; only a restart
            // would lose it.
            _logger.error(exc.displayText());
        }
        _queue.push_back(item);
        _bytes += item.bytes;
    }
    _wake.notify_all();
}

Uploader::Status Uploader::status() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    Status status;
    status.items = _queue.size();
    status.bytes = _bytes;
    status.failing = _failing;
    status.lastError = _lastError;
    status.copied = _copied;
    return status;
}

std::vector<std::string> Uploader::waiting() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<std::string> paths;
    for (const Item& item : _queue)
        paths.push_back(item.path);
    return paths;
}

std::string Uploader::remotePath(const std::string& workingDir, const std::string& path)
{
    // Made absolute and normal by hand: Poco keeps ".." as it is.
    const std::string absolute = !path.empty() && path[0] == '/' ? path : workingDir + "/" + path;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= absolute.size())
    {
        std::size_t end = absolute.find('/', start);
        if (end == std::string::npos)
            end = absolute.size();
        const std::string part = absolute.substr(start, end - start);
        if (part == "..")
        {
            if (!parts.empty())
                parts.pop_back();
        }
        else if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
    std::string joined;
    for (const std::string& part : parts)
        joined += (joined.empty() ? "" : "/") + part;
    std::string base = workingDir;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    const std::string prefix = base == "/" ? "" : base.substr(1) + "/";
    if (joined.compare(0, prefix.size(), prefix) == 0)
        return joined.substr(prefix.size());
    return joined;
}

std::string Uploader::destination(const std::string& remote, const std::string& relative)
{
    if (remote.empty() || remote.back() == ':' || remote.back() == '/')
        return remote + relative;
    return remote + "/" + relative;
}

std::vector<std::string> Uploader::arguments(const std::string& command) const
{
    std::vector<std::string> args;
    if (!_config.rcloneConfig.empty())
        args.insert(args.end(), {"--config", _config.rcloneConfig});
    args.push_back(command);
    // A remote that is down fails the try in seconds, not after rclone's
    // own minutes of retries: the pause between tries is ours.
    args.insert(args.end(), {"--retries", "1", "--low-level-retries", "2", "--contimeout", "15s", "--timeout",
                             "120s", "--ask-password=false"});
    return args;
}

bool Uploader::copyAhead(const std::vector<Item>& items, std::string& error)
{
    // The list of files, relative to the working directory, as rclone's
    // --files-from-raw reads it: one name a line, nothing stripped.
    const std::string list = _config.journal + ".batch";
    {
        std::ofstream out(list, std::ios::binary | std::ios::trunc);
        for (const Item& item : items)
            out << remotePath(_workingDir, item.path) << "\n";
        if (!out)
        {
            error = Messages::uploadJournalUnwritable + list;
            return false;
        }
    }
    std::vector<std::string> args = arguments("copy");
    args.insert(args.end(), {"--files-from-raw", list});
    // Files that no try reached yet are sent without asking the remote
    // about each (a request per file, a third of the time on a fast link);
    // otherwise rclone lists the folders once and skips what arrived whole
    // before a kill or an outage, so that nothing is sent twice.
    bool fresh = true;
    for (const Item& item : items)
        fresh = fresh && _tried.count(item.number) == 0;
    if (fresh)
        args.push_back("--no-check-dest");
    for (const Item& item : items)
        _tried.insert(item.number);
    if (!_config.bandwidth.empty())
        args.insert(args.end(), {"--bwlimit", _config.bandwidth});
    args.insert(args.end(), {"--", _workingDir, destination(_config.remote, "")});
    const Rclone::Result result = _rclone.run(args);
    Poco::File(list).remove();
    if (result.status != 0)
    {
        error = failure(result);
        return false;
    }
    for (const Item& item : items)
        _copiedAhead.insert(item.number);
    return true;
}

Uploader::Outcome Uploader::copy(const Item& item, std::string& error)
{
    std::uint64_t size = 0;
    if (!fileSize(item.path, size))
        return Outcome::gone;
    const std::string target = destination(_config.remote, remotePath(_workingDir, item.path));
    if (_copiedAhead.erase(item.number) == 0)
    {
        std::vector<std::string> args = arguments("copyto");
        // A copy that differed is copied whatever the remote holds under the
        // name: one of the same size and time is not taken for the file.
        if (_forced.count(item.number) != 0)
            args.push_back("--ignore-times");
        if (!_config.bandwidth.empty())
            args.insert(args.end(), {"--bwlimit", _config.bandwidth});
        // After "--" no name is read as an option, whatever it starts with.
        args.insert(args.end(), {"--", item.path, target});
        const Rclone::Result result = _rclone.run(args);
        if (result.stopped)
            return Outcome::stopped;
        if (result.status != 0)
        {
            error = failure(result);
            return Outcome::failed;
        }
    }
    _logger.information(Messages::uploaded + item.path + Messages::uploadedTo + target);
    if (!_config.deleteAfter)
        return Outcome::copied;
    if (_config.inUse && _config.inUse(item.path))
    {
        _logger.information(Messages::uploadKeptInUse + item.path);
        return Outcome::copied;
    }
    if (!verify(item.path, target, error))
    {
        _forced.insert(item.number);
        return Outcome::failed;
    }
    try
    {
        Poco::File(item.path).remove();
        _logger.information(Messages::uploadDeleted + item.path + Messages::uploadDeletedChecked);
    }
    catch (const Poco::Exception& exc)
    {
        _logger.warning(exc.displayText());
    }
    return Outcome::copied;
}

bool Uploader::verify(const std::string& path, const std::string& target, std::string& error)
{
    std::uint64_t size = 0;
    std::string local;
    try
    {
        if (!fileSize(path, size))
            throw Poco::FileNotFoundException(path);
        local = md5Of(path);
    }
    catch (const Poco::Exception& exc)
    {
        error = exc.displayText();
        return false;
    }
    std::vector<std::string> args = arguments("lsjson");
    args.insert(args.end(), {"--hash", "--files-only", "--", target});
    const Rclone::Result listing = _rclone.run(args);
    if (listing.status != 0)
    {
        error = failure(listing);
        return false;
    }
    std::int64_t remoteSize = -1;
    std::string remote;
    try
    {
        const Poco::JSON::Array::Ptr entries =
            Poco::JSON::Parser().parse(listing.output).extract<Poco::JSON::Array::Ptr>();
        if (entries && entries->size() == 1)
        {
            const Poco::JSON::Object::Ptr entry = entries->getObject(0);
            remoteSize = entry->getValue<std::int64_t>("Size");
            const Poco::JSON::Object::Ptr hashes = entry->getObject("Hashes");
            if (hashes && hashes->has("md5"))
                remote = Poco::toLower(hashes->getValue<std::string>("md5"));
        }
    }
    catch (const Poco::Exception&)
    {
        remoteSize = -1;
    }
    if (remoteSize < 0 || static_cast<std::uint64_t>(remoteSize) != size)
    {
        error = Messages::uploadNotVerified + target;
        return false;
    }
    if (remote.empty())
    {
        // A remote that keeps no MD5 (WebDAV, SFTP without a shell): rclone
        // reads the copy back and hashes what it got.
        args = arguments("hashsum");
        args.insert(args.end(), {"md5", "--download", "--", target});
        const Rclone::Result sum = _rclone.run(args);
        if (sum.status == 0)
            remote = Poco::toLower(sum.output.substr(0, sum.output.find_first_of(" \n")));
        if (remote.size() != 32)
        {
            error = sum.stopped ? sum.output : Messages::uploadNoHash + target;
            return false;
        }
    }
    if (remote != local)
    {
        error = Messages::uploadNotVerified + target;
        return false;
    }
    return true;
}

void Uploader::run()
{
    std::chrono::milliseconds pause = _config.firstPause;
    std::unique_lock<std::mutex> lock(_mutex);
    while (true)
    {
        _wake.wait(lock, [this] { return _stopping || !_queue.empty(); });
        if (_stopping)
            return;
        const Item item = _queue.front();
        // The files first in the queue that lie below the working
        // directory, where their names below the remote come from.
        // Not while failing: the first file alone finds out whether the
        // remote is back, at once, where a batch retries each file with
        // rclone's own pauses for seconds.
        std::vector<Item> ahead;
        if (!_failing && _copiedAhead.count(item.number) == 0)
            for (const Item& next : _queue)
            {
                if (ahead.size() == 100 || _copiedAhead.count(next.number) != 0 ||
                    _forced.count(next.number) != 0 || !below(_workingDir, next.path))
                    break;
                ahead.push_back(next);
            }
        lock.unlock();
        std::string error;
        Outcome outcome = Outcome::failed;
        if (ahead.size() < 2 || copyAhead(ahead, error))
            outcome = copy(item, error);
        lock.lock();
        if (outcome == Outcome::stopped || _stopping)
            return;
        if (outcome == Outcome::failed)
        {
            _lastError = utcNow() + " " + error;
            if (!_failing)
                _logger.warning(Messages::uploadFailing + error);
            _failing = true;
            ++_failures;
            // The item stays first: the order of the copies is kept.
            if (_wake.wait_for(lock, pause, [this] { return _stopping; }))
                return;
            pause = std::min(pause * 2, _config.longestPause);
            continue;
        }
        if (outcome == Outcome::gone)
            _logger.warning(Messages::uploadGone + item.path);
        else
            ++_copied;
        if (_failing)
        {
            _logger.information(Messages::uploadBack + std::to_string(_failures) +
                                Messages::uploadBackFailures);
            _failing = false;
            _failures = 0;
        }
        pause = _config.firstPause;
        try
        {
            if (item.number != 0)
                _journal.done(item.number);
        }
        catch (const Poco::Exception& exc)
        {
            _logger.error(exc.displayText());
        }
        _queue.pop_front();
        _bytes -= std::min(_bytes, item.bytes);
        _tried.erase(item.number);
        _forced.erase(item.number);
    }
}
} // namespace Upload
