// Test fixture: outside programs as oracles. Runs a shell command or a Python script and
// gives its standard output; none when it cannot run or exits with a failure.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace rz::core::test {

inline std::optional<std::string> run_command(const std::string& command) {
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (::pclose(p) != 0) return std::nullopt;
    return out;
}

// The script is passed through a quoted here-document, so it may hold any quotes.
inline std::optional<std::string> run_python(const std::string& script) {
    return run_command("python3 - 2>/dev/null <<'RZ_PY_EOF'\n" + script + "\nRZ_PY_EOF\n");
}

}  // namespace rz::core::test
