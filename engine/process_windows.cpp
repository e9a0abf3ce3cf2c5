/*
 * Starts the program at path with no arguments, turning any Poco exception into false.
 */
#include "platform.h"

#include <Poco/Exception.h>
#include <Poco/Process.h>

#include <vector>

namespace platform {

bool startProgram(const std::string& path) {
    try {
        Poco::Process::launch(path, std::vector<std::string>());
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

} // namespace platform
