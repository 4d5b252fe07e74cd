#include "timer/ThreadVector.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <regex>

TEST(ThreadVector, KeepsEntriesInRegistrationOrder)
{
    TestSupport::TempDir dir;
    ThreadVector registry;
    EXPECT_TRUE(registry.timelapses().empty());
    Poco::SharedPtr<Timer::Timelapse> first =
        new Timer::Timelapse(0, 1000, 1000, dir.path() + "/", 5, {"test"});
    Poco::SharedPtr<Timer::Timelapse> second =
        new Timer::Timelapse(0, 1000, 1000, dir.path() + "/", 5, {"test"});
    registry.addTimelapse("Test", first);
    registry.addTimelapse("Test", second);

    ASSERT_EQ(registry.timelapses().size(), 2u);
    EXPECT_EQ(std::get<1>(registry.timelapses()[0]), first);
    EXPECT_EQ(std::get<1>(registry.timelapses()[1]), second);
    for (const auto& entry : registry.timelapses())
    {
        EXPECT_EQ(std::get<0>(entry), "Test");
        EXPECT_TRUE(std::regex_match(std::get<2>(entry), std::regex(R"(\d{8}T\d{6})"))) << std::get<2>(entry);
    }
    EXPECT_EQ(first.referenceCount(), 2);
}
