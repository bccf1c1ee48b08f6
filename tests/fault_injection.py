"""Puts known faults back into the source, one at a time, and checks that a
test catches each.

A fault is a tuple (name, path, old, new, (target, binary), gtest_filter
[, include]): `old` must occur exactly once in `path` (relative to the
repository root) and is replaced by `new`; `include`, when given, is put
before the file's first #include. The release build's `target` is rebuilt,
`binary` runs with the filter, and the fault is CAUGHT when the run fails,
MISSED when it passes. In place of one (target, binary) pair a fault may
name a list of them (the tests of several layers): each is rebuilt and run,
and the fault is CAUGHT when any run fails. The file is restored after every run, and every
target rebuilt once more at the end, so the build matches the source again.
"""
import os
import subprocess

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def _build(target):
    env = {**os.environ, "QX_BUILD_JOBS": os.environ.get("QX_BUILD_JOBS", "8")}
    return subprocess.run(["scripts/build.sh", "release", target], cwd=ROOT, capture_output=True, text=True, env=env)


def _failed_tests(stdout):
    names = set()
    for line in stdout.splitlines():
        if not line.startswith("[  FAILED  ]"):
            continue
        name = line.split("] ", 1)[1].split(" (")[0]
        if not name[:1].isdigit():  # the "N tests, listed below" summary line
            names.add(name)
    return sorted(names)


def run(faults, only=()):
    """Runs the faults whose name contains one of `only` (all when empty);
    returns the process exit code: 1 when a fault was missed, else 0."""
    missed = 0
    built = set()
    for fault in faults:
        name, path, old, new, binaries, test_filter = fault[:6]
        if isinstance(binaries, tuple):
            binaries = [binaries]
        include = fault[6] if len(fault) > 6 else None
        if only and not any(part in name for part in only):
            continue
        full = os.path.join(ROOT, path)
        with open(full) as f:
            original = f.read()
        if original.count(old) != 1:
            print(f"SKIP {name}: pattern found {original.count(old)} times")
            continue
        mutated = original.replace(old, new)
        if include:
            first = mutated.index("#include")
            mutated = mutated[:first] + include + mutated[first:]
        try:
            with open(full, "w") as f:
                f.write(mutated)
            failed, caught = [], False
            for target, binary in binaries:
                built.add(target)
                build = _build(target)
                if build.returncode != 0:
                    print(f"BUILD FAILED {name}\n{build.stderr[-1500:]}")
                    break
                result = subprocess.run([binary, f"--gtest_filter={test_filter}"], cwd=ROOT, capture_output=True,
                                        text=True)
                caught |= result.returncode != 0
                failed += _failed_tests(result.stdout)
            else:
                missed += not caught
                verdict = "CAUGHT" if caught else "MISSED"
                print(f"{verdict} {name}: {sorted(failed)}", flush=True)
        finally:
            with open(full, "w") as f:
                f.write(original)
    for target in sorted(built):
        _build(target)
    return 1 if missed else 0
