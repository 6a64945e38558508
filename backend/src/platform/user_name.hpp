#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/socket_table.hpp"

namespace tidewatch {

// The name of the user with this id, or the id in decimal when there is none.
std::string user_name(std::uint32_t uid);

// Sets each socket's `owner` to its uid's name, looking each uid up once.
void name_owners(std::vector<KernelSocket>& sockets);

}  // namespace tidewatch
