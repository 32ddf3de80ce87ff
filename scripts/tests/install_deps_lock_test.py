#!/usr/bin/env python3
"""scripts/install-deps against a stand-in package manager whose locks are held.

The script is copied beside stand-ins for the Node helpers it calls, and stand-ins for dpkg-query
(every package missing), apt-get (refused while a lock is held), sudo and sleep come first on PATH,
so nothing on the machine is installed or waited for. The lock wait is shortened through
INSTALL_DEPS_LOCK_WAIT where a case waits a lock out, so the number of tries, not the machine's
speed, decides how long a case runs.
"""

import os
import shutil
import subprocess
import sys
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "install-deps")

LOCK_TEXT = ("E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)\n"
             "E: Unable to lock directory /var/lib/apt/lists/\n")

APT_GET = r"""#!/usr/bin/env bash
# Records each call; `update` is refused for as many calls as the file `held` says.
here="$(dirname "$0")"
echo "$*" >> "$here/calls"
case " $* " in
  *" update "*)
    held="$(cat "$here/held")"
    if [ "$held" = forever ] || [ "$held" -gt 0 ]; then
      [ "$held" = forever ] || echo $((held - 1)) > "$here/held"
      printf '%s' "$(cat "$here/failure")" >&2
      exit 100
    fi ;;
esac
exit 0
"""


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def run(held, failure, lock_wait):
    root = tempfile.mkdtemp()
    try:
        scripts, stubs = os.path.join(root, "scripts"), os.path.join(root, "bin")
        os.makedirs(scripts)
        os.makedirs(stubs)
        shutil.copy(SCRIPT, scripts)
        for helper in ("node22", "frontend-deps"):
            write(os.path.join(scripts, helper), "#!/bin/sh\nexit 0\n")
        write(os.path.join(stubs, "apt-get"), APT_GET)
        write(os.path.join(stubs, "dpkg-query"), "#!/bin/sh\nexit 1\n")
        write(os.path.join(stubs, "sudo"), '#!/bin/sh\nexec "$@"\n')
        write(os.path.join(stubs, "sleep"), '#!/bin/sh\necho "$1" >> "$(dirname "$0")/slept"\n')
        write(os.path.join(stubs, "held"), str(held))
        write(os.path.join(stubs, "failure"), failure)
        env = dict(os.environ, PATH=stubs + os.pathsep + os.environ["PATH"])
        env.pop("INSTALL_DEPS_LOCK_WAIT", None)
        if lock_wait is not None:
            env["INSTALL_DEPS_LOCK_WAIT"] = str(lock_wait)
        # Only a hang guard: every wait is a stand-in, so a run takes a few dozen process starts.
        proc = subprocess.run(["bash", os.path.join(scripts, "install-deps")], env=env, capture_output=True,
                              text=True, timeout=600)
        calls = open(os.path.join(stubs, "calls")).read().splitlines()
        slept_path = os.path.join(stubs, "slept")
        slept = sum(int(s) for s in open(slept_path).read().split()) if os.path.exists(slept_path) else 0
        return proc.returncode, calls, slept, proc.stdout + proc.stderr
    finally:
        shutil.rmtree(root)


def main():
    failures = []
    # (name, update refused this often, refusal text, lock wait set (None: the default of 900 s), succeeds,
    # update calls, seconds waited)
    cases = [
        ("lock free", 0, LOCK_TEXT, None, True, 1, 0),
        ("lists lock held for two tries", 2, LOCK_TEXT, None, True, 3, 20),
        ("frontend lock held once", 1, "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend)\n",
         None, True, 2, 10),
        ("another failure is not waited out", 1, "E: The repository 'x' does not have a Release file.\n", None, False,
         1, 0),
        ("a lock this user may not take is not waited out", 1,
         "E: Could not open lock file /var/lib/dpkg/lock-frontend - open (13: Permission denied)\n"
         "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), are you root?\n", None, False, 1,
         0),
        ("a lock never freed is given up on", "forever", LOCK_TEXT, 30, False, 4, 30),
        ("a lock freed just before the wait ends is taken", 3, LOCK_TEXT, 30, True, 4, 30),
    ]
    for name, held, failure, lock_wait, succeeds, updates, waited in cases:
        status, calls, slept, output = run(held, failure, lock_wait)
        update_calls = [c for c in calls if " update " in f" {c} "]
        install_calls = [c for c in calls if " install " in f" {c} "]
        problems = []
        if (status == 0) != succeeds:
            problems.append(f"exit status {status}")
        if len(update_calls) != updates:
            problems.append(f"{len(update_calls)} update calls, expected {updates}")
        if len(install_calls) != (1 if succeeds else 0):
            problems.append(f"{len(install_calls)} install calls")
        if slept != waited:
            problems.append(f"waited {slept} s, expected {waited} s")
        dpkg_wait = f"DPkg::Lock::Timeout={900 if lock_wait is None else lock_wait}"
        if not all(dpkg_wait in c for c in calls):
            problems.append(f"apt-get called without {dpkg_wait}: " + "; ".join(calls))
        if problems:
            failures.append(f"{name}: " + ", ".join(problems) + "\n" + output[-2000:])
    for f in failures:
        print("FAILED", f)
    print(f"{len(cases) - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
