// The USB devices the framework reports in its device information file: lines of
// "#"-separated fields, several of which may name the same device,
//
//   <class: 16 characters>#<id: 4>#<id: 4>#<text 1>#<text 2>#<text 3>#<head>:<tail>#<A>#<B>
//
// merged into one DeviceInfoRecord per device (USB type, first id, second id).
// Widths count characters; a line of any other form is dropped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <pexar_scene.h>

#include <pexar/error/error.hpp>

namespace pexar::lib::devctl {

inline constexpr std::string_view kDeviceInfoFile = "/sys/kernel/security/zorv/devctl/device_info";
// The most the file is read to: far beyond what a machine's devices fill.
inline constexpr std::size_t kDeviceInfoLimit = std::size_t{1} << 20;

// The USB type number of a USB class (0 for a class without a type of its own).
int usb_type_of_class(unsigned int usb_class);

// The file's text, read to its end (securityfs files report a size of 0), which
// must be valid UTF-8 and at most kDeviceInfoLimit bytes; failures carry the
// context "failed to read devctl info file".
Result<std::string> read_device_info_text(const std::string& path);

// One record per device, in the order in which the text first names it; a later
// line of the same device changes only its perm. Every line feed ends a line.
// Unused bytes are zero.
std::vector<DeviceInfoRecord> parse_device_info(std::string_view text);

}  // namespace pexar::lib::devctl
