/*
 * Checks that a file is written under a hidden temporary name beside its target and appears under
 * its final name only when whole. The tests list the directory afterwards, so a leftover temporary
 * fails them just as wrong contents do.
 */
#include "media/AtomicFile.h"

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <gtest/gtest.h>

using TestSupport::TempDir;

TEST(AtomicFile, TemporaryNamesAreHiddenBesideTheTargetAndUnique)
{
    const std::string a = AtomicFile::temporaryNameFor("dir/sub/IMG_x.jpg");
    const std::string b = AtomicFile::temporaryNameFor("dir/sub/IMG_x.jpg");
    EXPECT_EQ(a.rfind("dir/sub/.IMG_x.jpg.", 0), 0u) << a;
    EXPECT_NE(a, b);
    // Without a slash in the path the dot goes in front of the whole name, so the temporary lands
    // in the current directory.
    EXPECT_EQ(AtomicFile::temporaryNameFor("shotsIMG_x.jpg").rfind(".shotsIMG_x.jpg.", 0), 0u);
}

TEST(AtomicFile, ReplacesTheTargetWhole)
{
    TempDir dir;
    const std::string target = dir / "file";
    AtomicFile::write(target, {'o', 'l', 'd', '!'}, "File could not be saved");
    AtomicFile::write(target, {'n', 'e', 'w'}, "File could not be saved");
    EXPECT_EQ(TestSupport::readFile(target), "new");
    // One entry means that neither write left its temporary behind.
    EXPECT_EQ(TestSupport::listDirectory(dir.path()), std::vector<std::string>{"file"});
}

TEST(AtomicFile, FailureNamesTheFileAndTheReason)
{
    try
    {
        AtomicFile::write("/nonexistent-dir/file", {'x'}, "File could not be saved");
        FAIL();
    }
    catch (const Poco::WriteFileException& e)
    {
        EXPECT_EQ(e.message(), "File could not be saved to /nonexistent-dir/file: No such file or directory");
    }
}

TEST(AtomicFile, TemporaryIsRemovedUnlessCommitted)
{
    TempDir dir;
    {
        // The inner scope matters: both temporaries are destroyed at its end, before the directory
        // is listed. Only the one that was committed may leave a file.
        AtomicFile::Temporary temporary(dir / "video.avi");
        EXPECT_EQ(temporary.name().rfind(dir / ".video.avi.", 0), 0u) << temporary.name();
        AtomicFile::write(temporary.name(), {'a'}, "File could not be saved");
        AtomicFile::Temporary other(dir / "video.avi");
        AtomicFile::write(other.name(), {'b'}, "File could not be saved");
        // The commit names its own destination, which here differs from the name the temporary was
        // derived from.
        other.commit(dir / "final.avi", "File could not be saved");
    }
    EXPECT_EQ(TestSupport::listDirectory(dir.path()), std::vector<std::string>{"final.avi"});
    EXPECT_EQ(TestSupport::readFile(dir / "final.avi"), "b");
}
