"""Console entry point of `tc-transcript`: the whole command line runs in the native module."""

import sys

from . import _native


def _is_invariant_panic(error: BaseException) -> bool:
    kind = type(error)
    return kind.__module__ == "_native" and kind.__name__ == "InvariantPanic"


def main() -> int:
    # A Ctrl-C just before the native run takes SIGINT (the version lookup) or just after it
    # gives it back ends the program as one during the run does: status 130, no traceback.
    try:
        return _native.cli_main()
    except KeyboardInterrupt:
        return 130
    except BaseException as error:
        # A run the native module could not go on with (the process-wide parse pool refused a
        # thread, say) ends as the command line's own errors do: one line, status 1.
        if not _is_invariant_panic(error):
            raise
        print(f"Error: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
