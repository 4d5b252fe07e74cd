/*
 * Ties a uniquely named directory to an object's lifetime.
 */
#include "tests/support/TempDir.h"

#include <Poco/File.h>

#include <cstdlib>
#include <stdexcept>

namespace TestSupport
{
TempDir::TempDir()
{
    // A writable array, since mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/lumivex-test-XXXXXX";
    if (!::mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    _path = pattern;
}

TempDir::~TempDir()
{
    // An exception must not leave a destructor.
    try
    {
        Poco::File(_path).remove(true);
    }
    catch (...)
    {
    }
}
} // namespace TestSupport
