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

// Runs a Python program with `input` as its standard input text; its standard output, or
// none when Python cannot run or the program fails.
inline std::optional<std::string> run_python(const std::string& program, const std::string& input) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * input.size());
    for (unsigned char c : input) {
        hex += kHex[c >> 4];
        hex += kHex[c & 15];
    }
    return run_python("import io, sys\nsys.stdin = io.StringIO(bytes.fromhex('" + hex + "').decode())\n" + program);
}

}  // namespace rz::core::test
