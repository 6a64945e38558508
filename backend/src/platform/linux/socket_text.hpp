#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/socket_table.hpp"

namespace tidewatch {

// An address and port in the form lsof writes them, so that the kernel's
// sockets can be set beside lsof's lines: "*" for any address, an
// IPv4-mapped IPv6 address as plain IPv4, other IPv6 addresses in brackets,
// "*" for port 0. `bytes` are in network byte order; IPv4 uses the first four.
std::string lsof_endpoint(bool ipv6, const std::array<std::uint8_t, 16>& bytes, std::uint16_t port);

// Whether every byte of the address (the first four for IPv4) is zero.
bool is_any_address(bool ipv6, const std::array<std::uint8_t, 16>& bytes);

// The kernel's TCP state number (include/net/tcp_states.h) by lsof's name
// for it; "UNKNOWN" for a number that is none.
std::string tcp_state_name(unsigned state);

// A socket of the kernel's list, sock_diag's or /proc/net's, in the form lsof
// writes it: the far end's port for a connection, else the local one; the
// state for TCP, "UNKNOWN" for UDP. Nothing for a socket no process holds
// (inode 0) and for one without a port to show (unbound). Neither `owner`
// nor what only sock_diag knows (`identity`, the byte counts) is filled in.
std::optional<KernelSocket> lsof_socket(const SocketIdentity& identity, unsigned state,
                                        std::uint32_t uid, std::uint64_t inode);

}  // namespace tidewatch
