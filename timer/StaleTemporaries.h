#pragma once

#include <ostream>
#include <string>

namespace Timer
{
// Removes from dir the hidden temporaries of pictures, videos and rendered
// films (".<name>.jpg.<pid>-<n>.tmp", ".<name>.avi.<pid>-<n>.tmp",
// ".<name>.mp4.<pid>-<n>.tmp") whose writing
// process no longer exists, logging each removal; returns how many went. A
// temporary of a running process, this one or another instance, is kept.
int removeStaleTemporaries(const std::string& dir, std::ostream& log);
} // namespace Timer
