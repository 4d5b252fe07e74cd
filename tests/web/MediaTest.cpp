/*
 * Checks how the media listing decides what belongs to it: by exact file name, by directory, and
 * for some answers by content. The tests fill temporary directories with real pictures and videos
 * beside near misses, then query one Media object built from a list of picture directories and a
 * list of video directories. Files are also changed or listed again while that object lives, so
 * whatever it remembers between calls must stay right.
 */
#include "web/Media.h"

#include "media/MjpegAviWriter.h"
#include "tests/support/Pictures.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <Poco/File.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <fstream>

using TestSupport::TempDir;

namespace
{
// Repeats one encoded picture, so only the frame count and rate tell the videos apart; 12 frames
// at 4 fps play for 3 seconds.
void writeVideo(const std::string& path, int frames, int fps)
{
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", TestSupport::testImage(64, 48, 1), jpeg);
    MjpegAviWriter writer(path, fps, 64, 48);
    for (int i = 0; i < frames; ++i)
        writer.write(jpeg.data(), jpeg.size());
    // Ends the file before anyone lists it, as the tests expect the frame count to be readable
    // from it.
    writer.finish();
}

// Keeps the listing's order, so a comparison checks sorting as well as content.
std::vector<std::string> names(const std::vector<Web::Media::File>& files)
{
    std::vector<std::string> result;
    for (const auto& file : files)
        result.push_back(file.name);
    return result;
}
} // namespace

TEST(Media, NamesAreOnlyTheProgramsOwnForms)
{
    struct Case
    {
        std::string name;
        bool picture;
        bool video;
    };
    // Two good names, then names each off by one thing: a missing Z, a letter among the digits, a
    // prefix, a path before or after, an extra ending, a leading dot, no spaces around the hyphen,
    // and nothing at all.
    const Case cases[] = {
        {"IMG_20160102T030405Z.jpg", true, false},
        {"20160102T030405 - 20160102T031005.avi", false, true},
        {"IMG_20160102T030405.jpg", false, false},
        {"IMG_2016010xT030405Z.jpg", false, false},
        {"shotsIMG_20160102T030405Z.jpg", false, false},
        {"../IMG_20160102T030405Z.jpg", false, false},
        {"IMG_20160102T030405Z.jpg/..", false, false},
        {"20160102T030405 - 20160102T031005.avi.tmp", false, false},
        {".20160102T030405 - 20160102T031005.avi", false, false},
        {"20160102T030405-20160102T031005.avi", false, false},
        {"", false, false},
    };
    for (const Case& c : cases)
    {
        // Both checks run on every name, so a picture's name must also fail as a video's and the
        // other way round.
        EXPECT_EQ(Web::Media::isPictureName(c.name), c.picture) << c.name;
        EXPECT_EQ(Web::Media::isVideoName(c.name), c.video) << c.name;
    }
}

TEST(Media, ListsNewestFirstAndFindsByNameInItsDirectoriesOnly)
{
    TempDir dir;
    Poco::File(dir / "a").createDirectory();
    Poco::File(dir / "b").createDirectory();
    Poco::File(dir / "outside").createDirectory();
    TestSupport::writePictures(dir / "a/", TestSupport::testImage(32, 24, 1), 2); // 03:04:05, 03:04:06
    std::ofstream(dir / "b/IMG_20170101T000000Z.jpg") << "newest";
    // This name is also in a/, and the listing must show it once.
    std::ofstream(dir / "b/IMG_20160102T030405Z.jpg") << "the same name again";
    std::ofstream(dir / "b/notes.txt") << "not a picture";
    std::ofstream(dir / "outside/IMG_20180101T000000Z.jpg") << "outside";
    // No link is followed, whether it leads inside its directory or out.
    Poco::File(dir / "b/IMG_20170101T000000Z.jpg")
        .linkTo(dir / "b/IMG_20150101T000000Z.jpg", Poco::File::LINK_SYMBOLIC);
    Poco::File(dir / "outside/IMG_20180101T000000Z.jpg")
        .linkTo(dir / "b/IMG_20180101T000000Z.jpg", Poco::File::LINK_SYMBOLIC);
    // A picture's name on a link to a directory, which must not be listed either.
    Poco::File(dir / "a").linkTo(dir / "b/IMG_20190101T000000Z.jpg", Poco::File::LINK_SYMBOLIC);

    // The order of the directories matters: a/ comes first, so its file wins when both hold the
    // same name.
    const Web::Media media({{dir / "a/", dir / "b/"}, {}});
    // Sorted by name across both directories, not one directory after the other; the text file and
    // the three links are left out.
    EXPECT_EQ(names(media.pictures()),
              (std::vector<std::string>{"IMG_20170101T000000Z.jpg", "IMG_20160102T030406Z.jpg",
                                        "IMG_20160102T030405Z.jpg"}));
    // The newest name holds no JPEG.
    EXPECT_EQ(media.latestPicture()->name, "IMG_20160102T030406Z.jpg");
    // The copy in a/ is found, not the one in b/.
    EXPECT_EQ(media.findPicture("IMG_20160102T030405Z.jpg")->path, dir / "a/IMG_20160102T030405Z.jpg");
    EXPECT_FALSE(media.findPicture("IMG_20150101T000000Z.jpg"));
    EXPECT_FALSE(media.findPicture("IMG_20180101T000000Z.jpg"));
    EXPECT_FALSE(media.findPicture("IMG_20190101T000000Z.jpg"));
    EXPECT_FALSE(media.findPicture("notes.txt"));
    // An existing picture is not handed out as a video.
    EXPECT_FALSE(media.findVideo("IMG_20170101T000000Z.jpg"));
}

// A file with the newest name that is cut short, empty or of other bytes
// is passed over, until it is replaced by a whole picture.
TEST(Media, TheLatestPictureIsTheNewestWholeJpeg)
{
    TempDir dir;
    TestSupport::writePictures(dir / "", TestSupport::testImage(32, 24, 1), 1); // 03:04:05
    const std::string whole = TestSupport::readFile(dir / "IMG_20160102T030405Z.jpg");
    const std::string newest = dir / "IMG_20170101T000000Z.jpg";
    // Built once, before the newest file exists, so each change below must be noticed by the same
    // object.
    const Web::Media media({{dir / ""}, {}});
    // A JPEG ends with a two-byte end marker, so cutting two bytes leaves a picture that lacks
    // only its end.
    for (const std::string& broken :
         {whole.substr(0, whole.size() - 2), std::string(), std::string("GIF89a")})
    {
        // Truncates and rewrites the same name; the stream closes with the statement, so the
        // lookup sees the full content.
        std::ofstream(newest, std::ios::binary | std::ios::trunc) << broken;
        for (int again = 0; again < 2; ++again)
            EXPECT_EQ(media.latestPicture()->name, "IMG_20160102T030405Z.jpg") << broken.size();
    }
    // The same name now holds a whole picture, so having been passed over earlier must not stick
    // to it.
    std::ofstream(newest, std::ios::binary | std::ios::trunc) << whole;
    EXPECT_EQ(media.latestPicture()->name, "IMG_20170101T000000Z.jpg");
}

TEST(Media, VideosCarryFramesAndRate)
{
    TempDir dir;
    writeVideo(dir / "20160102T030405 - 20160102T031005.avi", 12, 4);
    writeVideo(dir / "20160103T000000 - 20160103T000100.avi", 3, 10);
    // Has the newest name of the three but cannot be read as a video, so the listing leaves it out
    // and two remain.
    std::ofstream(dir / "20160104T000000 - 20160104T000100.avi") << "not a video";
    const Web::Media media({{}, {dir.path() + "/"}});
    for (int pass = 0; pass < 2; ++pass) // the second from what the first learnt
    {
        const auto videos = media.videos();
        // Asserted, not just expected, because the lines below index into the list.
        ASSERT_EQ(videos.size(), 2u);
        EXPECT_EQ(videos[0].name, "20160103T000000 - 20160103T000100.avi");
        EXPECT_EQ(videos[0].frames, 3);
        EXPECT_DOUBLE_EQ(videos[0].fps, 10);
        EXPECT_EQ(videos[1].frames, 12);
        // The length follows from the other two values: 12 frames / 4 fps = 3 seconds.
        EXPECT_DOUBLE_EQ(videos[1].seconds(), 3);
        EXPECT_GT(videos[1].size, 0u);
    }
}
