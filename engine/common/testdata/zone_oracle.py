#!/usr/bin/env python3
"""Local times around every UTC-offset change of the given zones, from
python's zoneinfo, for the date formatting tests.

Usage: zone_oracle.py FIRST_YEAR LAST_YEAR ZONE...
Prints one line per instant: zone, Unix seconds, the local time in the ISO
and in the US style, tab-separated.
"""
import sys
from datetime import datetime, timezone
from zoneinfo import ZoneInfo

STEP = 6 * 86400  # offsets never change twice within six days here


def offset(zone, t):
    return datetime.fromtimestamp(t, zone).utcoffset()


def transitions(zone, start, end):
    t = start
    before = offset(zone, t)
    while t < end:
        nxt = min(t + STEP, end)
        after = offset(zone, nxt)
        if after != before:
            lo, hi = t, nxt  # offset(lo) == before, offset(hi) != before
            while hi - lo > 1:
                mid = (lo + hi) // 2
                if offset(zone, mid) == before:
                    lo = mid
                else:
                    hi = mid
            yield hi
        t, before = nxt, after


def main():
    first, last = int(sys.argv[1]), int(sys.argv[2])
    start = int(datetime(first, 1, 1, tzinfo=timezone.utc).timestamp())
    end = int(datetime(last, 12, 31, tzinfo=timezone.utc).timestamp())
    for name in sys.argv[3:]:
        zone = ZoneInfo(name)
        instants = set()
        for t in transitions(zone, start, end):
            instants.update((t - 1, t, t + 1))
        # A few ordinary instants too, midnight and noon included.
        for year in range(first, last + 1, 7):
            base = int(datetime(year, 6, 15, tzinfo=timezone.utc).timestamp())
            instants.update((base, base + 12 * 3600, base + 86399))
        for t in sorted(instants):
            local = datetime.fromtimestamp(t, zone)
            print(f"{name}\t{t}\t{local:%Y-%m-%d %H:%M:%S}\t{local:%m-%d-%Y %I:%M:%S %p}")


if __name__ == "__main__":
    main()
