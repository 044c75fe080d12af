#!/usr/bin/python3
"""Reads a Prometheus text exposition from the file named by the first argument
with the prometheus_client parser (Debian's python3-prometheus-client) and prints
the families as JSON; a text the parser refuses exits 1 with its complaint."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families

with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
try:
    families = [
        {
            "name": fam.name,
            "type": fam.type,
            "samples": [{"name": s.name, "labels": s.labels, "value": s.value} for s in fam.samples],
        }
        for fam in text_string_to_metric_families(text)
    ]
except Exception as e:  # the parser's complaint is the test's message
    print("parse failed: %r" % e)
    sys.exit(1)
print(json.dumps(families))
