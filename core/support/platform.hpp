// The few operating-system calls the core makes that differ between platforms: thread
// names and the processor count. Everything platform-specific stays behind this header.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rz::core::support {

// Bytes of a thread name the operating system keeps (without the terminating NUL).
std::size_t os_thread_name_bytes() noexcept;

// Names the calling thread; the name is cut to os_thread_name_bytes() (never inside a
// UTF-8 character). False when the system refuses.
bool set_current_thread_name(std::string_view name);

// The calling thread's name as the operating system holds it; none when it cannot be read.
std::optional<std::string> current_thread_os_name();

// Processors online now; below 1 when the system cannot tell.
long online_processors() noexcept;

}  // namespace rz::core::support
