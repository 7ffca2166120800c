"""Console entry point of `tc-transcript`: the whole command line runs in the native module."""

import sys

from . import _native


def main() -> int:
    run = getattr(_native, "cli_main", None)
    if run is None:
        print("Error: this build of re_zizavezozi has no command line", file=sys.stderr)
        return 2
    return run(sys.argv)


if __name__ == "__main__":
    sys.exit(main())
