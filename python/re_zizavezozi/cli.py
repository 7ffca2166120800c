"""Console entry point of `tc-transcript`: the whole command line runs in the native module."""

import sys

from . import _native


def main() -> int:
    return _native.cli_main()


if __name__ == "__main__":
    sys.exit(main())
