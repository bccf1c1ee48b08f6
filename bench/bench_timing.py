"""What the speed scripts of bench/ share: a timed run of a command and the load average."""
import os
import subprocess
import sys
import tempfile


def timed(command, env=None):
    """Runs the command under /usr/bin/time; answers its wall, user and
    system seconds, peak RSS and minor page faults. Exits on failure."""
    out = tempfile.NamedTemporaryFile(delete=False)
    out.close()
    try:
        result = subprocess.run(["/usr/bin/time", "-o", out.name, "-f", "%e %U %S %M %R"] + command,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        with open(out.name) as f:
            fields = f.read().strip().splitlines()[-1].split()
    finally:
        os.unlink(out.name)
    if result.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (result.returncode, " ".join(command), result.stderr.decode()[-2000:]))
    wall, user, system, rss_kb, minflt = fields
    return {"wall": float(wall), "user": float(user), "sys": float(system),
            "rss_mib": int(rss_kb) / 1024, "minflt": int(minflt)}


def load():
    """The one-minute load average."""
    with open("/proc/loadavg") as f:
        return f.read().split()[0]
