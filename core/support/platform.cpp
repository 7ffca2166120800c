// Linux is the target; the other branch keeps the macOS calls for the platform the
// command line also runs on.
#include "core/support/platform.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>

#include "core/support/utf8.hpp"

namespace rz::core::support {

namespace {

#if defined(__APPLE__)
constexpr std::size_t kThreadNameBytes = 63;
#else
constexpr std::size_t kThreadNameBytes = 15;  // 16 with the terminating NUL
#endif

}  // namespace

std::size_t os_thread_name_bytes() noexcept { return kThreadNameBytes; }

bool set_current_thread_name(std::string_view name) {
    // Cut at the start of a UTF-8 character.
    const std::size_t cut = utf8_boundary_at_or_before(name, std::min(name.size(), kThreadNameBytes));
    const std::string os_name(name.substr(0, cut));
#if defined(__APPLE__)
    return pthread_setname_np(os_name.c_str()) == 0;
#else
    return pthread_setname_np(pthread_self(), os_name.c_str()) == 0;
#endif
}

std::optional<std::string> current_thread_os_name() {
    char buf[kThreadNameBytes + 1] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return std::nullopt;
    return std::string(buf);
}

long online_processors() noexcept { return sysconf(_SC_NPROCESSORS_ONLN); }

}  // namespace rz::core::support
