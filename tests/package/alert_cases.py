#!/usr/bin/env python3
"""The guide's table of which alerts fire after which ending, as the tests
use it, so that the table is what is checked and never a copy of it.

  alert_cases.py table GUIDE
      the table's rows, one a line: scenario TAB after-seconds TAB the
      alerts (comma-separated, sorted; "none" for none)
  alert_cases.py promtool GUIDE RULES OUT
      writes OUT, a promtool rule test with one case per row of the table:
      the metrics that ending leaves behind, evaluated that long after it,
      must fire exactly the row's alerts (labels and annotations as RULES
      gives them). Run it with: promtool test rules OUT
"""
import os
import re
import sys

import yaml

HEADER = "| scenario | status | after | alerts that fire |"
OWNER = "1817807339049136130"
# A host's node_exporter, and the Pushgateway's group of a CronJob's run
# (honor_labels keeps its job; it adds an empty instance).
NODE = {"instance": "db1:9100", "job": "node", "owner_id": OWNER}
PUSHED = {"instance": "", "job": "quillsum", "owner_id": OWNER}

DAY = 86400
DEADLINE = 72000  # the recipes' --deadline
INTERVAL = 5      # --metrics_interval's default


def fail(message):
    print("alert_cases.py: " + message, file=sys.stderr)
    sys.exit(1)


def seconds(text):
    m = re.fullmatch(r"(\d+) (s|min|h)", text)
    if not m:
        fail(f"'after' must read like '90 s', '2 min' or '21 h': {text!r}")
    return int(m.group(1)) * {"s": 1, "min": 60, "h": 3600}[m.group(2)]


def table(guide):
    rows, inside = [], False
    for line in open(guide, encoding="utf-8"):
        line = line.rstrip("\n")
        if line == HEADER:
            inside = True
            continue
        if not inside:
            continue
        if not line.startswith("|"):
            break
        if line.startswith("|---"):
            continue
        cells = [c.strip() for c in line.strip("|").split("|")]
        if len(cells) != 4:
            fail(f"a row of the alert table has {len(cells)} cells: {line}")
        scenario, _, after, alerts = cells
        names = sorted(re.findall(r"`(\w+)`", alerts))
        if not names and alerts != "none":
            fail(f"alerts must be `Name`s or none: {line}")
        rows.append((scenario, seconds(after), names))
    if not rows:
        fail(f"{guide} has no table headed {HEADER}")
    return rows


# The metrics each ending leaves: (labels, {metric: value or promtool
# series}). Time 0 is the ending (the run's end, the kill), and the row's
# "after" counts from there; the run started then too, which only matters
# to the rules that judge its age. "now" is a series that follows the
# clock, for a supervisor that still writes or a tool that still reports.
def ended(status, failed=0, updated=3, breaker=0, failures=0, labels=NODE,
          kind="authentication"):
    return labels, {
        "quillsum_candidates": updated + failed,
        'quillsum_rows_total{outcome="updated"}': updated,
        'quillsum_rows_total{outcome="failed"}': failed,
        'quillsum_rows_total{outcome="skipped"}': 0,
        'quillsum_rows_total{outcome="listed"}': 0,
        f'quillsum_rows_failed_total{{kind="{kind}"}}': failed,
        "quillsum_start_time_seconds": 0,
        "quillsum_end_time_seconds": 0,
        "quillsum_exit_status": status,
        "quillsum_breaker_tripped": breaker,
        "quillsum_running": 0,
        "quillsum_metrics_time_seconds": 0,
        "quillsum_metrics_interval_seconds": INTERVAL,
        "quillsum_deadline_seconds": DEADLINE,
        'quillsum_metrics_failures_total{target="file"}': failures,
        'quillsum_metrics_failures_total{target="push"}': 0,
        "quillsum_last_event_time_seconds": 0,
        "node_textfile_scrape_error": 0,
    }


def running(supervisor_alive, tool_events):
    now = "0+60x4000"  # the clock, in seconds, at each 1m step
    labels, m = ended(0)
    del m["quillsum_end_time_seconds"], m["quillsum_exit_status"]
    m["quillsum_running"] = 1
    m["quillsum_metrics_time_seconds"] = now if supervisor_alive else 0
    m["quillsum_last_event_time_seconds"] = now if tool_events else 0
    return labels, m


def unreadable():
    # node_exporter reports the error and has no quillsum series at all.
    return NODE, {"node_textfile_scrape_error": 1}


ENDINGS = {
    "a clean run": lambda: ended(0),
    "failed rows": lambda: ended(1, failed=1),
    "a stop asked for": lambda: ended(4),
    "could not start": lambda: ended(2, updated=0),
    "a breaker trip": lambda: ended(3, failed=12, updated=0, breaker=1),
    "the tool SIGKILLed": lambda: ended(5),
    "a run past its deadline": lambda: ended(6),
    # Its push says how the file fared; the status it carries is the one
    # the run had before the last write failed (7 is the process's).
    "the metrics file not written": lambda: ended(0, failures=1,
                                                  labels=PUSHED),
    "the supervisor SIGKILLed": lambda: running(False, False),
    "a run that hangs silent": lambda: running(True, False),
    "systemic failures, breaker off": lambda: ended(1, failed=12, updated=100,
                                                    kind="connection"),
    "an unreadable file": unreadable,
    "no run for two days": lambda: ended(0),
    "a pushed run, breaker trip": lambda: ended(3, failed=12, updated=0,
                                                breaker=1, labels=PUSHED),
}


def series_name(metric, labels):
    name, _, own = metric.partition("{")
    own = own.rstrip("}")
    pairs = [f'{k}="{v}"' for k, v in labels.items()]
    if own:
        pairs.insert(0, own)
    if name == "node_textfile_scrape_error":
        pairs = [f'instance="{labels["instance"]}"', 'job="node"']
    return name + "{" + ",".join(pairs) + "}"


def render(template, labels, value):
    """The annotation as Prometheus renders it for an alert with these
    labels and value (the few template forms the rules use)."""
    text = template.replace("{{ $value }}", value)
    return re.sub(r"\{\{ \$labels\.(\w+) \}\}",
                  lambda m: labels.get(m.group(1), ""), text)


def promtool(guide, rules_path, out):
    rules = {r["alert"]: r for g in yaml.safe_load(open(rules_path))["groups"]
             for r in g["rules"]}
    tests = []
    for scenario, after, names in table(guide):
        if scenario not in ENDINGS:
            fail(f"no metrics known for the guide's scenario {scenario!r}")
        unknown = [n for n in names if n not in rules]
        if unknown:
            fail(f"{scenario}: the table names alerts the rules lack: {unknown}")
        labels, metrics = ENDINGS[scenario]()
        steps = after // 60 + 2
        series = []
        for metric, value in metrics.items():
            values = value if isinstance(value, str) else f"{value}x{steps}"
            series.append({"series": series_name(metric, labels),
                           "values": values})
        # Every alert of the rules is checked at that time: the row's fire
        # with their labels and annotations, all others do not.
        checks = []
        for name, rule in rules.items():
            expected = []
            if name in names:
                alert_labels = {} if name == "QuillsumMetricsAbsent" else \
                    {k: v for k, v in labels.items() if v != ""}
                if name == "QuillsumMetricsUnreadable":
                    alert_labels = {"instance": labels["instance"],
                                    "job": "node"}
                value = "1"
                if name == "QuillsumMetricsNotRecorded":
                    alert_labels = dict(alert_labels, target="file")
                if name == "QuillsumSystemicFailures":
                    kind_series = [k for k in metrics
                                   if k.startswith("quillsum_rows_failed_total")]
                    (series_key,) = kind_series
                    kind = re.search(r'kind="(\w+)"', series_key).group(1)
                    alert_labels = dict(alert_labels, kind=kind)
                    value = str(metrics[series_key])
                alert_labels.update(rule.get("labels", {}))
                annotations = {k: render(v, dict(labels, **alert_labels), value)
                               for k, v in rule.get("annotations", {}).items()}
                expected.append({"exp_labels": alert_labels,
                                 "exp_annotations": annotations})
            checks.append({"eval_time": f"{after}s", "alertname": name,
                           "exp_alerts": expected})
        tests.append({"interval": "1m", "input_series": series,
                      "alert_rule_test": checks,
                      "name": f"{scenario}, {after} s after"})
    with open(out, "w", encoding="utf-8") as f:
        f.write(f"# Made by alert_cases.py from {guide}'s alert table.\n")
        yaml.safe_dump({"rule_files": [os.path.abspath(rules_path)], "evaluation_interval": "1m",
                        "tests": tests}, f, allow_unicode=True,
                       sort_keys=False)


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    if command == "table" and len(args) == 1:
        for scenario, after, names in table(args[0]):
            print(f"{scenario}\t{after}\t{','.join(names) or 'none'}")
    elif command == "promtool" and len(args) == 3:
        promtool(*args)
    else:
        fail("usage: see the top of " + sys.argv[0])
