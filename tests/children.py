"""Runs one Python source in many fresh interpreters at once, one per case: for tests
whose fault would be a crash, which must not take the test process down with it."""
import os
import subprocess
import sys


def run_children(child, cases):
    """Runs `child` once per case (a tuple of command-line arguments), each in its own
    interpreter, as many at a time as there are processors: what each printed, with its
    exit status and error output, by case."""
    pending, running, done = list(cases), {}, {}
    limit = max(2, os.cpu_count() or 2)
    while pending or running:
        while pending and len(running) < limit:
            case = pending.pop(0)
            running[case] = subprocess.Popen([sys.executable, "-c", child, *case], stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE, text=True)
        case, proc = next(iter(running.items()))
        out, err = proc.communicate(timeout=600)
        done[case] = (proc.returncode, out, err)
        del running[case]
    return done
