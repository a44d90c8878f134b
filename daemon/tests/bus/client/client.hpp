// What the test client's modes share (bus_test_client.cpp).
#pragma once

#include <sys/types.h>

#include <string>

#include <pexar/bus/bus.hpp>

namespace client {

// Prints "error WHAT"; the exit status 2.
int fail(const std::string& what);

// The path of the system bus socket (DBUS_SYSTEM_BUS_ADDRESS, "unix:path=..."); empty for another address.
std::string bus_socket_path();
// A close-on-exec socket connected to the system bus (at bus socket `path`; one
// that starts with '@' names the abstract address that follows), not yet
// authenticated; -1 on failure.
int connect_socket(const std::string& path = bus_socket_path());
// The bus address of bus socket `path` (as above): "unix:path=PATH" or
// "unix:abstract=NAME".
std::string bus_address_of(const std::string& path);

// Reads `fd` until its end.
void drain(int fd);
// One byte read from `fd`: false at its end.
bool read_byte(int fd);
// Whether process `pid` is stopped, from its stat ("T" after the command name).
bool stopped(pid_t pid);

// A connection on a socket that has not yet authenticated.
pexar::bus::Result<pexar::bus::Connection> adopt(int fd);
// Makes the call on `conn` and prints its reply; the exit status.
int call_and_print(pexar::bus::Connection& conn, const char* path, const char* interface, const char* member,
                   char** args, int count, bool wait);

}  // namespace client
