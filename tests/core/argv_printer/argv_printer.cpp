// The shell tests' argv printer: writes every argument after the program name, each followed
// by a NUL. A program of its own, so that each of the tests' many shell runs starts this and
// not the whole test binary.
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::size_t n = std::strlen(argv[i]) + 1;
        if (write(1, argv[i], n) != static_cast<ssize_t>(n)) return 1;
    }
    return 0;
}
