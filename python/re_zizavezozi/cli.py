"""Console entry point of `tc-transcript`: the whole command line runs in the native module."""

import sys

from . import _native


def main() -> int:
    # A Ctrl-C just before the native run takes SIGINT (the version lookup) or just after it
    # gives it back ends the program as one during the run does: status 130, no traceback.
    try:
        return _native.cli_main()
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
