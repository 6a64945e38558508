#pragma once

#include <cstdint>
#include <string>

namespace tidewatch {

// The name of the user with this id, or the id in decimal when there is none.
std::string user_name(std::uint32_t uid);

}  // namespace tidewatch
