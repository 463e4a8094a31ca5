"""What the end-to-end test scripts (tests/sweep, tests/mpi) share: the outcome of a test as its
exit status, the checks, the MPI launcher's environment, and conirank's outputs without their
measured times.

A script names its tests test_NAME and ends with
    sys.exit(run_named_test(TESTS, add_arguments, run))
"""

import argparse
import os
import re
import shutil

SKIP = 77  # the exit status CTest reads as skipped


class Skip(Exception):
    pass


def need(tool):
    if shutil.which(tool) is None:
        raise Skip(f"{tool} not installed")


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def mpi_env(env=None):
    """env (default: this process's) for mpirun and the ranks it starts."""
    env = dict(os.environ if env is None else env)
    # mpirun refuses root without both; set here, for the tests only.
    env["OMPI_ALLOW_RUN_AS_ROOT"] = "1"
    env["OMPI_ALLOW_RUN_AS_ROOT_CONFIRM"] = "1"
    # Containers often forbid the cross-memory attach of the shared-memory transport.
    env["OMPI_MCA_btl_vader_single_copy_mechanism"] = "none"
    # Under AddressSanitizer the MPI library's own allocations at exit read as leaks, and an
    # allocation that fails must throw std::bad_alloc as it does without it.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0:allocator_may_return_null=1"
    return env


def without_seconds(text):
    """conirank's lines with the values of their seconds fields blanked."""
    return re.sub(r"(seconds=)[0-9.]+", r"\1S", text)


def without_seconds_keys(certificate):
    """A certificate's fields without the measured times (the limits stay)."""
    return {k: v for k, v in certificate.items() if not k.endswith("_seconds")}


def run_named_test(tests, add_arguments, run):
    """Runs the test the command line names: add_arguments(parser) adds the script's options,
    run(args, test) runs it. Returns the exit status: 0 passed, 1 failed, SKIP skipped."""
    parser = argparse.ArgumentParser()
    parser.add_argument("name", choices=sorted(tests))
    add_arguments(parser)
    args = parser.parse_args()
    try:
        run(args, tests[args.name])
    except Skip as e:
        print(f"SKIPPED: {e}")
        return SKIP
    except AssertionError as e:
        print(f"FAILED: {e}")
        return 1
    print("PASSED")
    return 0
