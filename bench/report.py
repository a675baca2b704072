#!/usr/bin/env python3
"""Turn nivor_bench's Google Benchmark JSON into a table of ratios and a chart.

    report.py BENCH.json [MORE.json...] [--svg OUT.svg] [--markdown OUT.md]

Prints, for every benchmark case, the median time of each implementation and
the ratios nivor / std, nivor / pthread and nivor / tbb (below 1: nivor is
faster), then the project's speed targets and whether this run meets them. With --svg it
draws the ratios and the scaling cases with gnuplot (Debian package
gnuplot-nox); without gnuplot it says so and skips the chart. With
--markdown it also writes the table as Markdown (for docs/benchmarks.md).
Given several runs, it takes for each case the median of the runs' medians,
which steadies a noisy machine. The table itself needs only the Python
standard library.

Naming convention (how cases are paired)
-----------------------------------------
A benchmark name says which case it measures and which implementation runs
it. The preferred spelling is

    BM_<Case>_<impl>[/<arg>...]       e.g. BM_MutexUncontended_nivor
                                           BM_TssGet_pthread/keys:8

with <impl> one of nivor, std, pthread, tbb (oneTBB, the thread pool's
peer). Google Benchmark's own decorations
(real_time, manual_time, process_time, iterations:, repeats:, min_time:)
are ignored for pairing; threads:N is kept, so each thread count is its
own case. The pairing is deliberately forgiving, so that files written
before the convention still pair:
  * the implementation may be any word of the name: a snake_case word
    (BM_nivor_mutex_lock), a CamelCase word (BM_NivorMutexLock), a
    template argument's namespace (BM_Lock<nivor::mutex>), or a path
    argument (BM_MutexLock/nivor);
  * aliases: "stdlib", "thread_local" and "ThreadLocal" count as std (the
    language's own facility); "posix", "raw" and "pthreads" count as
    pthread, the raw baseline (the bare operations a case is built on where
    no POSIX call compares, as for shared_ptr);
  * a baseline measured once without the nivor variant's argument
    (BM_TssGet_pthread beside BM_TssGet_nivor/8) serves every argument;
  * the case is what is left once the implementation word is taken out,
    compared without regard to case or word separators, so
    BM_MutexLock_nivor, BM_NivorMutexLock and BM_mutex_lock_std pair.
Names with no implementation word are listed on their own, without ratios.

Times are wall-clock (real_time) medians in nanoseconds per iteration; for
multi-threaded cases Google Benchmark divides by the iterations of all
threads, so 1e9 / time is the throughput in operations per second.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

IMPLS = ("nivor", "std", "pthread", "tbb")

# Word (lower case) -> implementation.
ALIASES = {
    "nivor": "nivor",
    "std": "std",
    "stdlib": "std",
    "threadlocal": "std",
    "pthread": "pthread",
    "pthreads": "pthread",
    "posix": "pthread",
    "raw": "pthread",
    # oneTBB: a peer measured beside nivor's thread pool (never a dependency).
    "tbb": "tbb",
    "onetbb": "tbb",
}

# Google Benchmark's decorations of a name that say how, not what.
DECORATION = re.compile(r"^(real_time|manual_time|process_time|"
                        r"(iterations|repeats|min_time|min_warmup_time):.*)$")

TIME_UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

FOOTNOTES = [
    "pthread/raw: the raw POSIX call, or for a case with no POSIX counterpart the bare",
    "operations it is built on (atomic counts for shared_ptr); std: the standard library",
    "(thread_local for thread-specific storage); tbb: oneTBB, a peer of the thread pool.",
    "*: measured once, without the argument.",
]

# The project's speed targets: (what, case pattern, baseline, limit on
# nivor / baseline). A pattern that matches no case is reported as not
# measured. The patterns match the normalised case names the table shows.
TARGETS = [
    ("start+join <= 1.1x std::thread", r"^(thread_)?start_join$", "std", 1.1),
    ("uncontended lock <= 1.05x std::mutex",
     r"^(lock_unlock_mutex|(mutex_)?(lock_)?uncontended(_lock)?)$", "std", 1.05),
    ("ping-pong on two cores <= 1.1x std::condition_variable", r"ping_?pong(?!_?one_?core)", "std",
     1.1),
    ("call_once fast path >= 3x faster than std::call_once", r"call_once", "std", 1.0 / 3.0),
    ("thread_specific_ptr::get (1 key) <= 3x pthread_getspecific",
     r"(tss|specific).*(/|_)(keys:)?1$", "pthread", 3.0),
    ("future round trip <= 1.2x std::future", r"round_?trip", "std", 1.2),
    ("notify_all with no waiters <= 1.2x std::condition_variable", r"notify_all.*no_waiters", "std",
     1.2),
    ("notify_one with no waiters <= 1.2x std::condition_variable", r"notify_one.*no_waiters", "std",
     1.2),
    ("bounded queue (notify_one per item) <= 1.25x std", r"bounded_queue", "std", 1.25),
    ("ping-pong on one core <= 1.1x std::condition_variable", r"ping_?pong_?one_?core", "std",
     1.1),
    ("wait_for(0) on a ready future <= 2x std::future", r"wait_?for_?zero_?ready", "std", 2.0),
    ("shared_ptr copy <= 1.1x std::shared_ptr", r"^shared_ptr_copy", "std", 1.1),
    ("thread_pool throughput >= 1.0x a plain std pool", r"^pool_throughput/workers", "std", 1.0),
    ("thread_pool submit-to-get latency <= 1.2x a plain std pool", r"^pool_latency$", "std", 1.2),
    ("thread_pool 200,000 empty tasks <= 1.5x oneTBB task_group", r"^pool_empty_tasks/", "tbb",
     1.5),
    ("thread_pool 200,000 empty tasks >= 1.0x a plain std pool", r"^pool_empty_tasks/", "std",
     1.0),
    ("thread_pool fork-join fib(25) <= 2x oneTBB task_group", r"^pool_fib/", "tbb", 2.0),
    ("uncontended semaphore release+acquire <= 1.1x std::counting_semaphore",
     r"^semaphore_uncontended", "std", 1.1),
    ("contended semaphore (4, 16 threads) <= 1.1x std::counting_semaphore",
     r"^semaphore_contended.*/threads:(4|16)$", "std", 1.1),
    ("latch count_down+wait (8 threads) <= 1.1x std::latch", r"^latch_count_down_wait.*/threads:8$",
     "std", 1.1),
    ("barrier arrive_and_wait (2-15 threads) <= 1.1x std::barrier",
     r"^barrier_arrive_and_wait.*/threads:(2|4|8|15)$", "std", 1.1),
]


def split_words(text):
    """Words of a name: split at non-alphanumerics and CamelCase humps."""
    words = []
    for chunk in re.split(r"[^A-Za-z0-9]+", text):
        words.extend(re.findall(r"[A-Z]+(?![a-z])|[A-Z]?[a-z]+|[0-9]+", chunk))
    return words


def parse_name(name):
    """(case, impl) of a benchmark name; impl is None when none is named."""
    base, *params = name.split("/")
    impl = None
    kept = []
    for p in params:
        if DECORATION.match(p):
            continue
        if impl is None and p.lower() in ALIASES:
            impl = ALIASES[p.lower()]
            continue
        kept.append(p)
    # thread_local / ThreadLocal is one word for pairing purposes.
    base = re.sub(r"thread_?local", "Threadlocal", base, flags=re.IGNORECASE)
    words = split_words(base)
    if words and words[0] == "BM":
        words = words[1:]
    if impl is None:
        # The last implementation word wins: BM_Lock_std_nivor is nivor's.
        for w in reversed(words):
            if w.lower() in ALIASES:
                impl = ALIASES[w.lower()]
                break
    # Every word naming that implementation goes: raw_pthread_mutex, and
    # BM_Lock<nivor::mutex, nivor::unique_lock>.
    words = [w for w in words if ALIASES.get(w.lower()) != impl or impl is None]
    case = "_".join(w.lower() for w in words)
    if kept:
        case += "/" + "/".join(kept)
    return case, impl


def load(path):
    """{(case, impl): entry} with the median real time per iteration in ns."""
    with open(path) as f:
        data = json.load(f)
    runs = data.get("benchmarks", [])
    medians = [b for b in runs if b.get("aggregate_name") == "median"]
    samples = {}
    if medians:
        for b in medians:
            samples.setdefault(b.get("run_name", b["name"]), []).append(b)
    else:
        # No aggregates (a single repetition, or aggregates not asked for):
        # take the median of the iterations ourselves.
        for b in runs:
            if b.get("run_type", "iteration") == "iteration" and not b.get("error_occurred"):
                samples.setdefault(b.get("run_name", b["name"]), []).append(b)
    results = {}
    for run_name, bs in samples.items():
        unit = TIME_UNIT_NS.get(bs[0].get("time_unit", "ns"), 1.0)
        ns = statistics.median(b["real_time"] * unit for b in bs)
        case, impl = parse_name(run_name)
        results[(case, impl)] = {
            "name": run_name,
            "ns": ns,
            "threads": int(bs[0].get("threads", 1)),
        }
    return data.get("context", {}), results


def load_runs(paths):
    """load() of every run; a case's time is the median over the runs."""
    ctx, merged = {}, {}
    for path in paths:
        run_ctx, results = load(path)
        ctx = ctx or run_ctx
        for key, entry in results.items():
            merged.setdefault(key, []).append(entry)
    combined = {}
    for key, entries in merged.items():
        entry = dict(entries[0])
        entry["ns"] = statistics.median(e["ns"] for e in entries)
        combined[key] = entry
    if len(paths) > 1:
        ctx = dict(ctx, runs=len(paths))
    return ctx, combined


def build_rows(results):
    """Rows sorted by case: {case, nivor, std, pthread, alone}.

    A baseline measured once, without the argument that the nivor variant
    takes (BM_TssGet_nivor/8 beside BM_TssGet_pthread), serves every
    argument of that case; such borrowed values are listed in "borrowed" and
    the row they came from is not shown on its own.
    """
    rows = {}
    for (case, impl), entry in results.items():
        row = rows.setdefault(case, {"case": case, "threads": entry["threads"], "borrowed": []})
        row[impl if impl else "alone"] = entry["ns"]
    for row in rows.values():
        base = row["case"].split("/")[0]
        lender = rows.get(base)
        if row.get("nivor") is None or lender is None or lender is row:
            continue
        for impl in ("std", "pthread", "tbb"):
            if row.get(impl) is None and lender.get(impl) is not None:
                row[impl] = lender[impl]
                row["borrowed"].append(impl)
                lender["lent"] = True
    shown = [r for r in rows.values() if not (r.get("lent") and r.get("nivor") is None)]
    # Random interleaving shuffles the run order: sort by case, then by the
    # numbers in its arguments (threads:2 before threads:10).
    return sorted(shown, key=lambda r: sort_key(r["case"]))


def sort_key(case):
    base, *args = case.split("/")
    nums = []
    for a in args:
        m = re.search(r"(\d+)$", a)
        nums.append((a[:m.start()] if m else a, int(m.group(1)) if m else 0))
    return (base, nums)


def ratio(row, baseline):
    if row.get("nivor") is None or not row.get(baseline):
        return None
    return row["nivor"] / row[baseline]


def fmt_ns(v):
    if v is None:
        return "-"
    if v >= 1e6:
        return "%.2f ms" % (v / 1e6)
    if v >= 1e3:
        return "%.2f us" % (v / 1e3)
    return "%.2f ns" % v


def fmt_ratio(v):
    return "-" if v is None else "%.2fx" % v


def fmt_base(row, impl):
    text = fmt_ns(row.get(impl))
    return text + "*" if impl in row.get("borrowed", ()) else text


def table_lines(rows, markdown):
    head = ["case", "nivor", "std", "pthread/raw", "tbb", "nivor/std", "nivor/pthread",
            "nivor/tbb"]
    body = []
    for r in rows:
        if "alone" in r and not any(r.get(i) is not None for i in IMPLS):
            continue
        body.append([r["case"], fmt_ns(r.get("nivor")), fmt_base(r, "std"),
                     fmt_base(r, "pthread"), fmt_base(r, "tbb"), fmt_ratio(ratio(r, "std")),
                     fmt_ratio(ratio(r, "pthread")), fmt_ratio(ratio(r, "tbb"))])
    alone = [r for r in rows if "alone" in r and not any(r.get(i) is not None for i in IMPLS)]
    lines = []
    if markdown:
        lines.append("| " + " | ".join(head) + " |")
        lines.append("|" + "|".join(["---"] + ["---:"] * (len(head) - 1)) + "|")
        for b in body:
            lines.append("| " + " | ".join(["`%s`" % b[0]] + b[1:]) + " |")
        lines.append("")
        lines.extend(FOOTNOTES)
        if alone:
            lines.append("")
            lines.append("Cases without a counterpart:")
            lines.append("")
            for r in alone:
                lines.append("- `%s`: %s" % (r["case"], fmt_ns(r["alone"])))
    else:
        widths = [max(len(x[i]) for x in [head] + body) for i in range(len(head))]
        fmt = "  ".join("%-*s" if i == 0 else "%*s" for i in range(len(head)))

        def line(cells):
            args = []
            for w, c in zip(widths, cells):
                args += [w, c]
            return fmt % tuple(args)

        lines.append(line(head))
        lines.append("  ".join("-" * w for w in widths))
        lines.extend(line(b) for b in body)
        lines.extend(["", *FOOTNOTES])
        if alone:
            lines.append("")
            lines.append("cases without a counterpart:")
            for r in alone:
                lines.append("  %s  %s" % (r["case"], fmt_ns(r["alone"])))
    return lines


def target_lines(rows, markdown):
    lines = []
    for what, pattern, baseline, limit in TARGETS:
        hits = [r for r in rows if re.search(pattern, r["case"]) and ratio(r, baseline) is not None]
        if not hits:
            verdict = "not measured (no case matches /%s/)" % pattern
        else:
            parts = []
            for r in hits:
                v = ratio(r, baseline)
                parts.append("%s %.2fx %s" % (r["case"], v, "holds" if v <= limit else "MISSED"))
            verdict = "; ".join(parts)
        lines.append(("- %s: %s" if markdown else "  %s: %s") % (what, verdict))
    return lines


def scaling_families(rows):
    """{family: {threads: row}} for cases measured at several thread counts."""
    fams = {}
    for r in rows:
        m = re.search(r"(^|/)threads:(\d+)", r["case"])
        if not m:
            continue
        fam = re.sub(r"/threads:\d+", "", r["case"])
        fams.setdefault(fam, {})[int(m.group(2))] = r
    return {f: t for f, t in fams.items() if len(t) > 1}


def gnuplot_quote(s):
    return "'" + s.replace("'", "''") + "'"


def draw_svg(rows, path):
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        print("chart skipped: gnuplot is not installed (Debian package gnuplot-nox)")
        return 0
    ratio_rows = [r for r in rows if any(ratio(r, b) is not None for b in ("std", "pthread", "tbb"))]
    fams = scaling_families(rows)
    if not ratio_rows and not fams:
        print("chart skipped: no case has a nivor and a std or pthread variant")
        return 0
    tmp = tempfile.mkdtemp(prefix="nivor-bench-")

    def num(v):
        return "NaN" if v is None else repr(v)

    ratio_file = os.path.join(tmp, "ratios.dat")
    with open(ratio_file, "w") as f:
        for r in ratio_rows:
            f.write('"%s" %s %s %s\n' % (r["case"].replace('"', "'"), num(ratio(r, "std")),
                                         num(ratio(r, "pthread")), num(ratio(r, "tbb"))))
    fam_files = []
    for i, (fam, by_threads) in enumerate(sorted(fams.items())):
        fn = os.path.join(tmp, "scaling%d.dat" % i)
        with open(fn, "w") as f:
            for t in sorted(by_threads):
                r = by_threads[t]
                f.write("%d %s\n" % (t, " ".join(
                    num(1e9 / r[impl] if r.get(impl) else None) for impl in IMPLS)))
        fam_files.append((fam, fn))

    ratio_h = 560 if ratio_rows else 0
    fam_rows = (len(fam_files) + 1) // 2
    fam_h = 330
    height = ratio_h + fam_rows * fam_h
    width = max(900, 26 * len(ratio_rows) + 200)
    s = []
    s.append("set terminal svg size %d,%d dynamic noenhanced font 'sans,11' background rgb 'white'"
             % (width, height))
    s.append("set output %s" % gnuplot_quote(path))
    s.append("set datafile missing 'NaN'")
    s.append("set multiplot")
    if ratio_rows:
        s.append("set origin 0,%f" % (1.0 - ratio_h / height))
        s.append("set size 1,%f" % (ratio_h / height))
        s.append("set title 'nivor time / other time (median, lower is better for nivor; "
                 "dashed line: equal)'")
        s.append("set style data histograms")
        s.append("set style histogram clustered gap 1")
        s.append("set style fill solid 0.8 border -1")
        s.append("set boxwidth 0.9")
        s.append("set logscale y 2")
        # Always show the band from half to twice the other's time.
        s.append("set yrange [*<0.5:2<*]")
        s.append("set format y '%gx'")
        s.append("set grid ytics")
        s.append("set xtics rotate by -40 left font ',9'")
        s.append("set key top left")
        s.append("set bmargin 12")
        s.append("set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead dt 2 lw 1.5")
        s.append("plot %s using 2:xtic(1) title 'nivor / std' lc rgb '#3b75af', "
                 "'' using 3 title 'nivor / pthread' lc rgb '#ef8636', "
                 "'' using 4 title 'nivor / oneTBB' lc rgb '#8e5ea2'" % gnuplot_quote(ratio_file))
        s.append("unset arrow 1")
        s.append("unset logscale y")
        s.append("set yrange [*:*]")
        s.append("unset style data")
        s.append("set bmargin")
        s.append("unset xtics")
    colours = {"nivor": "#3b75af", "std": "#519e3e", "pthread": "#ef8636", "tbb": "#8e5ea2"}
    for i, (fam, fn) in enumerate(fam_files):
        col, row = i % 2, i // 2
        y = 1.0 - (ratio_h + (row + 1) * fam_h) / height
        s.append("set origin %f,%f" % (0.5 * col, y))
        s.append("set size 0.5,%f" % (fam_h / height))
        s.append("set title %s" % gnuplot_quote("%s: throughput (ops/s) by threads" % fam))
        s.append("set logscale x 2")
        s.append("set xtics (1,2,4,8,16,32) nomirror")
        s.append("set xrange [0.8:10]")
        s.append("set yrange [0:*]")
        s.append("set format y '%.1s%c'")
        s.append("set grid")
        s.append("set key below horizontal")
        s.append("set xlabel 'threads'")
        plots = []
        for k, impl in enumerate(IMPLS):
            plots.append("%s using 1:%d with linespoints lw 2 pt 7 lc rgb '%s' title '%s'" % (
                gnuplot_quote(fn) if k == 0 else "''", k + 2, colours[impl],
                "pthread/raw" if impl == "pthread" else impl))
        s.append("plot " + ", ".join(plots))
        s.append("unset logscale x")
    s.append("unset multiplot")
    script = os.path.join(tmp, "chart.gp")
    with open(script, "w") as f:
        f.write("\n".join(s) + "\n")
    proc = subprocess.run([gnuplot, script], capture_output=True, text=True)
    # gnuplot warns (e.g. about NaN-only columns) on stderr; only failure
    # counts.
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr)
        print("chart failed: gnuplot exited with %d (script kept in %s)" % (proc.returncode, tmp))
        return 1
    shutil.rmtree(tmp, ignore_errors=True)
    print("chart written to %s" % path)
    return 0


def context_line(ctx):
    parts = []
    if ctx.get("date"):
        parts.append(ctx["date"])
    if ctx.get("host_name"):
        parts.append("host %s" % ctx["host_name"])
    if ctx.get("num_cpus"):
        parts.append("%s CPUs" % ctx["num_cpus"])
    if ctx.get("mhz_per_cpu"):
        parts.append("%s MHz" % ctx["mhz_per_cpu"])
    if ctx.get("runs"):
        parts.append("median of %d runs (context of the first)" % ctx["runs"])
    if ctx.get("load_avg"):
        parts.append("load average %s" % ", ".join("%.2f" % x for x in ctx["load_avg"]))
    return "; ".join(parts)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("json", nargs="+",
                    help="Google Benchmark output (--benchmark_out_format=json), one or more runs")
    ap.add_argument("--svg", help="write a chart of the ratios and scaling cases here")
    ap.add_argument("--markdown", help="also write the table and targets as Markdown here")
    args = ap.parse_args(argv)

    ctx, results = load_runs(args.json)
    if not results:
        print("no benchmark results in %s" % " ".join(args.json))
        return 1
    rows = build_rows(results)
    print()
    print("nivor benchmarks: median wall-clock time per operation, and ratios "
          "(below 1.00x: nivor is faster)")
    line = context_line(ctx)
    if line:
        print(line)
    print()
    for l in table_lines(rows, markdown=False):
        print(l)
    print()
    print("targets:")
    for l in target_lines(rows, markdown=False):
        print(l)
    fams = scaling_families(rows)
    if fams:
        print()
        print("scaling (operations per second, all threads together):")
        for fam, by_threads in sorted(fams.items()):
            cells = []
            for t in sorted(by_threads):
                r = by_threads[t]
                cells.append("%d: %s" % (t, " ".join(
                    "%s=%s" % (impl, "%.3g" % (1e9 / r[impl]) if r.get(impl) else "-")
                    for impl in IMPLS)))
            print("  %s" % fam)
            for c in cells:
                print("    threads %s" % c)
    print()
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write("\n".join(table_lines(rows, markdown=True)) + "\n\n")
            f.write("Targets:\n\n")
            f.write("\n".join(target_lines(rows, markdown=True)) + "\n")
        print("markdown written to %s" % args.markdown)
    status = 0
    if args.svg:
        status = draw_svg(rows, args.svg)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
