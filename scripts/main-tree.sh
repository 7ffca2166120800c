# The main tree build/, configured once here for the README's two commands: scripts/examples
# builds the module in it and scripts/test builds the rest, with the same flags, so that either
# run after the other rebuilds nothing. Sourced, not run.
#
# RZ_OPT sets the optimisation (default -O2, the level the tree and its users build at); the
# benches build release trees of their own. RZ_WERROR=1 makes warnings errors: the project's
# own checks (.ci/run) set it, never a user's build, where a newer compiler may warn of
# something new.
# Both commands configure it with the tools of the project's virtual environment.
export PATH="$PWD/.venv/bin:$PATH"
RZ_MAIN_OPT=${RZ_OPT:--O2}
case "${RZ_WERROR:-0}" in
  1 | ON | on | yes | true) RZ_MAIN_WERROR=ON ;;
  *) RZ_MAIN_WERROR=OFF ;;
esac

# A full test run gives the core tests to a sanitizer tree and builds, of them, only the
# allocator's test here (the one a sanitizer tree cannot run: it keeps the standard
# operators); a quick run (RZ_SKIP_SLOW=1) builds and runs them all here.
if [ "${RZ_SKIP_SLOW:-0}" = 1 ]; then
  RZ_MAIN_CORE_TESTS=ON
else
  RZ_MAIN_CORE_TESTS=OFF
fi

# The wheel step of scripts/test builds from this tree too, and so configures it as
# scikit-build-core does; this drops those settings again. UDPipe, compiled without the
# tree's flags, takes the same level.
configure_main_tree() {
  cmake -S . -B build -G Ninja -U 'SKBUILD*' -DRZ_WERROR="$RZ_MAIN_WERROR" -DRZ_PYTHON=ON \
    -DRZ_TESTS=ON -DRZ_CORE_TESTS="$RZ_MAIN_CORE_TESTS" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$RZ_MAIN_OPT -g1 -DNDEBUG" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$RZ_MAIN_OPT -g1 -DNDEBUG" \
    -DRZ_UDPIPE_OPT="$RZ_MAIN_OPT" -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
}
