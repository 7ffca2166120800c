import builtins

# Defined by the Python facade: the cached CommandLine.parse.
def parse_command_line(raw: builtins.str) -> CommandLine: ...
