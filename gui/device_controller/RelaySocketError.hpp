// The text of a failed socket call, shared by the relay's server and client.
#pragma once

#include <cerrno>
#include <string>

namespace qarn::zandrel::gui {

// `message` with the errno of the call that has just failed; read before
// anything else can change errno.
inline std::string socketErrorText(const char* message)
{
    return std::string(message) + " (socket error " + std::to_string(errno) + ")";
}

}  // namespace qarn::zandrel::gui
