#!/usr/bin/env python3
"""The zoned due decisions against an implementation of their own.

Usage: zoned_due_differential.py PROBE

PROBE is tests/zoned_due_probe: it answers questions about scheduled and daily
rows (see its header). This script asks it many random ones, over zones with
an hour's, a half hour's and two hours' change, changes at midnight and at
25:00, and zones without summer time, and compares every answer with its own:
the crontab calendar is croniter's (Debian's python3-croniter) over naive
local times, the zone's clock is Python's zoneinfo over the same compiled
zones, and the summer-time rule is written here again from its statement:

- a fixed-time schedule occurs when the zone's clock first reaches each of its
  local times (a skipped one at the jump, a repeated one in its first pass);
- a wildcard one (second, minute or hour field starting with '*') occurs at
  every instant whose local time it names;
- windows (72 minutes or the period), the re-run guard (19 h 12 min) and
  daily windows (cut where the zone's clock first shows the next day) count
  real time.

croniter's own zoned iteration (aware datetimes) follows another rule across
a change, so it is compared only where no change is near; where one is, its
disagreements are counted and shown, not failed.

Exits 0 when all answers agree, 1 otherwise, 77 (skipped) when croniter or
zoneinfo is missing. KORAVEL_DIFF_SEED and KORAVEL_DIFF_CASES change the seed
and the number of questions.
"""
import os
import random
import subprocess
import sys
from datetime import datetime, timedelta, timezone

try:
    import zoneinfo
    from croniter import croniter
except ImportError as e:
    print(f"skipped: the Python module {e.name} is missing (install Debian's python3-croniter)")
    sys.exit(77)

MS = timedelta(milliseconds=1)
EPOCH = datetime(1970, 1, 1)
UTC_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)
MINUTE = 60_000
HOUR = 60 * MINUTE
DAY = 24 * HOUR
WINDOW = 72 * MINUTE
GUARD = 69_120_000
YEAR = 366 * DAY

ZONES = [
    "America/New_York", "Europe/Berlin", "Australia/Lord_Howe", "America/Santiago", "Asia/Jerusalem",
    "America/Nuuk", "Australia/Sydney", "Pacific/Chatham", "America/Havana", "Europe/Dublin",
    "Antarctica/Troll", "Africa/Casablanca", "Asia/Kolkata", "Asia/Tehran", "UTC",
]
FIRST_YEAR, LAST_YEAR = 2005, 2045


def naive(ms):
    return EPOCH + ms * MS


def ms_of(dt):
    if dt.tzinfo is None:
        return (dt - EPOCH) // MS
    return (dt - UTC_EPOCH) // MS


class Zone:
    def __init__(self, name):
        self.name = name
        self.tz = zoneinfo.ZoneInfo(name)
        self.transitions = self._transitions()

    def offset(self, u):
        return ms_of((UTC_EPOCH + u * MS).astimezone(self.tz).replace(tzinfo=None)) - u

    def local(self, u):
        return u + self.offset(u)

    def _transitions(self):
        out = []
        u = ms_of(datetime(FIRST_YEAR - 1, 1, 1, tzinfo=timezone.utc))
        end = ms_of(datetime(LAST_YEAR + 2, 1, 1, tzinfo=timezone.utc))
        off = self.offset(u)
        while u < end:
            nxt = u + DAY
            if self.offset(nxt) != off:
                a, b = u, nxt
                while b - a > 1000:
                    m = (a + b) // 2
                    a, b = (m, b) if self.offset(m) == off else (a, m)
                out.append(b)
                off = self.offset(b)
            u = nxt
        return out

    def reach(self, t):
        """How far local times near t stray from t's own offset: the largest fold or gap about."""
        offsets = [self.offset(t - 2 * DAY), self.offset(t + 2 * DAY), self.offset(t)]
        offsets += [self.offset(x) for x in self.transitions if t - 2 * DAY <= x <= t + 2 * DAY]
        offsets += [self.offset(x - 1) for x in self.transitions if t - 2 * DAY <= x <= t + 2 * DAY]
        return max(offsets) - min(offsets)

    def instants(self, local):
        out = set()
        for fold in (0, 1):
            u = ms_of(naive(local).replace(tzinfo=self.tz, fold=fold))
            if self.local(u) == local:
                out.add(u)
        return sorted(out)

    def first_reach(self, local):
        ins = self.instants(local)
        if ins:
            return ins[0]
        # Skipped: the first instant whose local time is past it.
        a = ms_of(naive(local).replace(tzinfo=self.tz, fold=1))
        b = ms_of(naive(local).replace(tzinfo=self.tz, fold=0))
        a, b = min(a, b), max(a, b)
        while b - a > 1:
            m = (a + b) // 2
            a, b = (m, b) if self.local(m) < local else (a, m)
        return b


def cron_text(text):
    """croniter puts the seconds last."""
    fields = text.split()
    return " ".join(fields[1:] + fields[:1]) if len(fields) == 6 else text


def wildcard(text):
    fields = text.split()
    first = fields[:3] if len(fields) == 6 else fields[:2]
    return any(f.startswith("*") for f in first)


def calendar_prev(expr, local):
    """croniter over naive local times: the last occurrence at or before `local`, an iterator going back."""
    it = croniter(expr, naive((local // 1000 + 1) * 1000))
    while True:
        yield ms_of(it.get_prev(datetime))


def calendar_next(expr, local):
    it = croniter(expr, naive(local // 1000 * 1000))
    while True:
        yield ms_of(it.get_next(datetime))


def occurrence_prev(z, text, t):
    expr = cron_text(text)
    reach = z.reach(t)
    top = z.local(t) + reach
    if not wildcard(text):
        for local in calendar_prev(expr, top):
            u = z.first_reach(local)
            if u <= t:
                return u
    best = None
    for local in calendar_prev(expr, top):
        for u in z.instants(local):
            if u <= t and (best is None or u > best):
                best = u
        if best is not None and local < z.local(best) - reach:
            return best


def occurrence_next(z, text, t):
    expr = cron_text(text)
    reach = z.reach(t)
    bottom = z.local(t) - reach - 1000
    if not wildcard(text):
        for local in calendar_next(expr, bottom):
            u = z.first_reach(local)
            if u > t:
                return u
    best = None
    for local in calendar_next(expr, bottom):
        for u in z.instants(local):
            if u > t and (best is None or u < best):
                best = u
        if best is not None and local > z.local(best) + reach:
            return best


def window_end(z, text, o):
    n = occurrence_next(z, text, o)
    return o + min(WINDOW, n - o)


def scheduled_answer(z, text, now, last):
    prev = occurrence_prev(z, text, now)
    nxt = occurrence_next(z, text, now)
    due = prev if now < window_end(z, text, prev) and (last is None or last < prev) else None
    next_due = now if due is not None else occurrence_next(z, text, now if last is None else max(now, last))
    missed = (None, None)
    if last is not None:
        o = prev
        end = window_end(z, text, o)
        if end > now:
            o = occurrence_prev(z, text, o - 1)
            end = window_end(z, text, o)
        if last < o:
            missed = (o, end)
    return [prev, nxt, due, next_due, *missed]


def current_day(z, t):
    day = z.local(t) // DAY
    return day + 1 if z.first_reach((day + 1) * DAY) <= t else day


def day_window(z, day, time_of_day):
    start = z.first_reach(day * DAY + time_of_day)
    return start, start + WINDOW, z.first_reach((day + 1) * DAY)


def daily_answer(z, time_of_day, now, last):
    today = current_day(z, now)
    start, deadline, cut = day_window(z, today, time_of_day)
    due = (start, min(deadline, cut - 1))
    if (last is not None and last + GUARD > now) or not start <= now <= due[1]:
        due = (None, None)
    next_due = None
    rested = now if last is None else last + GUARD
    for day in range(today, today + 367):
        s, d, c = day_window(z, day, time_of_day)
        m = max(now, s, rested)
        if m <= min(d, c - 1):
            next_due = m
            break
    missed = (None, None)
    if last is not None:
        start, deadline, cut = day_window(z, today, time_of_day)
        if min(deadline, cut) > now:
            start, deadline, cut = day_window(z, today - 1, time_of_day)
        end = min(deadline, cut)
        if end > start and last < start and last + GUARD <= end:
            missed = (start, end)
    return [*due, next_due, *missed]


# Fields both croniter and Koravel read the same way. A restricted day of
# month goes with a day of week '*' and the other way round, or both are
# plain values (either matches), since croniter reads '*/n' in one of them
# otherwise than crontab(5) does.
SECONDS = ["0", "0", "*", "*/10", "*/15", "30", "5,35", "0-10/5", "*/7"]
MINUTES = ["0", "30", "*", "*/5", "*/15", "*/20", "0,30", "10-50/20", "45", "7", "*/7"]
HOURS = ["*", "0", "1", "2", "3", "9", "23", "1-3", "*/2", "0,12", "2,3", "*/3", "22-23"]
DAYS = ["*", "*", "*", "*", "1", "13", "28", "L", "1-7", "15,L"]
MONTHS = ["*", "*", "*", "3", "10", "3-4,10-11", "jan-jun"]
WEEKDAYS = ["*", "*", "*", "*", "0", "mon-fri", "6", "5", "sun,sat"]


def random_schedule(rng, hours=None):
    """A schedule; `hours`, when given, are local hours about a change, for its hour field."""
    day, weekday = rng.choice(DAYS), rng.choice(WEEKDAYS)
    if day != "*" and weekday != "*" and rng.random() < 0.5:
        weekday = "*"
    hour = rng.choice(HOURS)
    if hours:
        hour = rng.choice([str(hours[0]), str(hours[-1]), f"{min(hours)}-{max(hours)}", "*", "*/2"])
        day, weekday = rng.choice([("*", "*"), ("*", "*"), (day, "*")])
    fields = [rng.choice(MINUTES), hour, day, rng.choice(MONTHS) if not hours else "*", weekday]
    if rng.random() < 0.3:
        fields.insert(0, rng.choice(SECONDS))
    return " ".join(fields)


def random_moment(rng, z):
    """A moment, and the change it lies near (None when none)."""
    change = None
    if z.transitions and rng.random() < 0.6:
        change = rng.choice(z.transitions)
        fold = z.offset(change - 1) - z.offset(change)
        if fold > 0 and rng.random() < 0.4:
            t = change + rng.randrange(0, fold)  # the repeated stretch's second pass
        else:
            t = change + rng.randint(-2 * HOUR, 2 * HOUR)
    else:
        t = rng.randint(ms_of(datetime(FIRST_YEAR, 1, 1)), ms_of(datetime(LAST_YEAR, 1, 1)))
    r = rng.random()
    if r < 0.3:
        t -= t % MINUTE
    elif r < 0.5:
        t -= t % 1000
    return t, change


def hours_about(z, change):
    """The local hours just before and just after a change."""
    if change is None:
        return None
    return sorted({z.local(change - 1) // HOUR % 24, z.local(change) // HOUR % 24})


def random_last(rng, now, near):
    r = rng.random()
    if r < 0.15:
        return None
    if r < 0.45 and near is not None:
        return near + rng.choice([-1, 0, 1, 5000, -5000, GUARD, -GUARD, -GUARD - 1])
    if r < 0.6:
        return now - GUARD + (rng.choice([0, 1, -1]) if rng.random() < 0.5 else rng.randint(-HOUR, HOUR))
    return now - rng.randint(0, 3 * DAY)


def ask(rng, zones, i):
    """One question: (line, expected answer, kind, zone, schedule or time of day, now, last)."""
    name = rng.choice(ZONES + ["-"])
    z = zones["UTC" if name == "-" else name]
    now, change = random_moment(rng, z)
    if i % 3 == 2 and name != "-":
        time_of_day = rng.randrange(0, DAY, MINUTE) if rng.random() < 0.8 else rng.randrange(0, DAY)
        if change is not None and rng.random() < 0.7:
            # A time of day within the hours the change skips or repeats, or about midnight.
            time_of_day = (z.local(change) + rng.randrange(-2 * HOUR, 2 * HOUR, 15 * MINUTE)) % DAY
        if rng.random() < 0.1:
            time_of_day = DAY - rng.choice([MINUTE, 30 * MINUTE, 71 * MINUTE])
        start, deadline, cut = day_window(z, current_day(z, now), time_of_day)
        if rng.random() < 0.25:
            now = rng.choice([start, deadline, cut, cut - 1]) + rng.choice([0, -1, 1])
        last = random_last(rng, now, start)
        line = f"D {name} {time_of_day} {now} {'-' if last is None else last}"
        return line, daily_answer(z, time_of_day, now, last), "daily", name, time_of_day, now, last
    text = random_schedule(rng, hours_about(z, change) if rng.random() < 0.5 else None)
    prev = occurrence_prev(z, text, now)
    if rng.random() < 0.2:
        now = rng.choice([prev, window_end(z, text, prev)]) + rng.choice([0, -1, 1])
        prev = occurrence_prev(z, text, now)
    last = random_last(rng, now, prev)
    line = f"S {name} {now} {'-' if last is None else last} {text}"
    return line, scheduled_answer(z, text, now, last), "scheduled", name, text, now, last


def text_of(t):
    if t is None:
        return "-"
    return naive(t).strftime("%Y-%m-%d %H:%M:%S.%f")[:-3] + " UTC"


def main():
    if len(sys.argv) != 2:
        print(__doc__.split("\n\n")[1])
        return 2
    probe = sys.argv[1]
    rng = random.Random(int(os.environ.get("KORAVEL_DIFF_SEED", "47")))
    cases = int(os.environ.get("KORAVEL_DIFF_CASES", "2500"))
    zones = {name: Zone(name) for name in ZONES}

    questions = [ask(rng, zones, i) for i in range(cases)]

    run = subprocess.run([probe], input="".join(q[0] + "\n" for q in questions), capture_output=True, text=True)
    answers = run.stdout.splitlines()
    if run.returncode != 0 or len(answers) != len(questions):
        print(f"the probe failed (status {run.returncode}, {len(answers)} answers): {run.stderr}")
        return 1

    failures = 0
    for (line, expected, kind, name, what, now, last), answer in zip(questions, answers):
        want = " ".join("-" if v is None else str(v) for v in expected)
        if answer != want:
            failures += 1
            if failures <= 10:
                print(f"differs: {kind} {name} {what!r} now {text_of(now)} last {text_of(last)}")
                print(f"  question: {line}")
                print(f"  probe:    {answer}")
                print(f"  expected: {want}")

    compared, near_changes, differed = croniter_aware(questions, answers, zones)
    scheduled = sum(1 for q in questions if q[2] == "scheduled")
    print(f"{len(questions)} questions ({scheduled} scheduled, {len(questions) - scheduled} daily), "
          f"{failures} differ from the model written here")
    print(f"croniter's own zoned iteration: equal on all {compared} previous and next occurrences with no "
          f"change within two days; with one, it differed on {differed} of {near_changes} (not compared)")
    return 1 if failures else 0


def croniter_aware(questions, answers, zones):
    """croniter with aware datetimes, compared where no change lies near; near one, counted only."""
    compared = near = differed = 0
    failures = 0
    for (line, _, kind, name, text, now, _), answer in zip(questions, answers):
        if kind != "scheduled" or name == "-":
            continue
        z = zones[name]
        words = answer.split()
        if words[0] == "-" or words[1] == "-":
            continue
        prev, nxt = int(words[0]), int(words[1])
        aware = UTC_EPOCH + (now // 1000) * 1000 * MS
        theirs_prev = ms_of(croniter(cron_text(text), (aware + 1000 * MS).astimezone(z.tz)).get_prev(datetime))
        theirs_next = ms_of(croniter(cron_text(text), aware.astimezone(z.tz)).get_next(datetime))
        if any(prev - 2 * DAY <= x <= nxt + 2 * DAY for x in z.transitions):
            near += 1
            differed += (theirs_prev, theirs_next) != (prev, nxt)
            continue
        compared += 1
        if (theirs_prev, theirs_next) != (prev, nxt):
            failures += 1
            print(f"croniter differs away from changes: {name} {text!r} now {text_of(now)}: "
                  f"croniter {text_of(theirs_prev)} / {text_of(theirs_next)}, probe {text_of(prev)} / {text_of(nxt)}")
    if failures:
        raise SystemExit(1)
    return compared, near, differed


if __name__ == "__main__":
    sys.exit(main())
