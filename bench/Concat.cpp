// bench_concat <dir> <file>: the least any assembly of the pictures in dir
// can do, the disk floor: every picture's bytes once into one file, copied
// by the kernel (copy_file_range, no copy through this process), synced the
// way the videos are (write-back started every 8 MB, one sync at the end).
// Links nothing but the C++ library, so its peak memory is the floor too.
#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: bench_concat <dir> <file>\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::vector<std::string> names;
    if (DIR* listing = ::opendir(dir.c_str()))
    {
        while (const dirent* entry = ::readdir(listing))
            if (std::string(entry->d_name).rfind("IMG_", 0) == 0)
                names.push_back(entry->d_name);
        ::closedir(listing);
    }
    std::sort(names.begin(), names.end());

    const int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        return 1;
    long long notWrittenBack = 0;
    for (const std::string& name : names)
    {
        const int in = ::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        struct stat status;
        if (in < 0 || ::fstat(in, &status) != 0)
            return 1;
        const auto size = static_cast<ssize_t>(status.st_size);
        for (ssize_t done = 0, n = 0; done < size; done += n)
            if ((n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(size - done),
                                       0)) <= 0)
                return 1;
        ::close(in);
        notWrittenBack += size;
        if (notWrittenBack >= (8 << 20))
        {
            ::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
            notWrittenBack = 0;
        }
    }
    return ::fsync(out) == 0 && ::close(out) == 0 ? 0 : 1;
}
