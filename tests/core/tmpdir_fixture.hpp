// A test's own directory, made for one test and removed after it, with TMPDIR pointing
// into it meanwhile, so that whatever the code under test stages (an owner's disk cache,
// scratch files) stays inside and goes with it.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace rz::core::test {

class PrivateTmpdir {
public:
    // The directory is "/tmp/rz-{name}-" and six random characters, by its canonical path.
    explicit PrivateTmpdir(const std::string& name) {
        std::string pattern = "/tmp/rz-" + name + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = std::filesystem::canonical(pattern).string();
        if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
        ::setenv("TMPDIR", path_.c_str(), 1);
    }
    ~PrivateTmpdir() {
        if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        else ::unsetenv("TMPDIR");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    PrivateTmpdir(const PrivateTmpdir&) = delete;
    PrivateTmpdir& operator=(const PrivateTmpdir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::optional<std::string> old_tmpdir_;
};

}  // namespace rz::core::test
