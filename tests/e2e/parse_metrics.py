#!/usr/bin/python3
"""Reads a /metrics page on standard input, parses it with the Prometheus
client library's text-format parser and prints one line per sample,
"name{label="value",...} value" with the labels sorted, so a test can look
samples up. Exits 1 with the parser's complaint when the page does not parse,
or when a counter is not named *_total or a histogram lacks its parts."""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    text = sys.stdin.read()
    try:
        families = list(text_string_to_metric_families(text))
    except Exception as e:  # the parser raises ValueError and others
        print("parse error: %s" % e, file=sys.stderr)
        return 1
    for family in families:
        names = {s.name for s in family.samples}
        if family.type == "histogram" and not {family.name + "_bucket", family.name + "_sum",
                                                 family.name + "_count"} <= names:
            print("histogram %s lacks its parts" % family.name, file=sys.stderr)
            return 1
        for s in family.samples:
            if family.type == "counter" and not s.name.endswith("_total"):
                print("counter sample %s not named _total" % s.name, file=sys.stderr)
                return 1
            labels = ",".join('%s="%s"' % (k, v) for k, v in sorted(s.labels.items()))
            print("%s{%s} %r" % (s.name, labels, float(s.value)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
