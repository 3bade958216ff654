#!/usr/bin/python3
"""Reads a metrics page the way a Prometheus server would, with the Python
Prometheus client's parser, and prints what it found as one JSON object:
the Content-Type, each family's type, and each sample's value under its
name and labels ("name{a=x,b=y}"). Debian's python3-prometheus-client
loads only in /usr/bin/python3. Usage: metrics_client.py URL"""
import json
import sys
import urllib.request

from prometheus_client.parser import text_string_to_metric_families


def main():
    with urllib.request.urlopen(sys.argv[1], timeout=10) as r:
        content_type = r.headers.get("Content-Type")
        page = r.read().decode("utf-8")
    types, samples = {}, {}
    for fam in text_string_to_metric_families(page):
        types[fam.name] = fam.type
        for s in fam.samples:
            labels = ",".join(f"{k}={v}" for k, v in sorted(s.labels.items()))
            key = f"{s.name}{{{labels}}}" if labels else s.name
            if key in samples:
                sys.exit(f"sample {key} twice")
            samples[key] = s.value
    json.dump({"content_type": content_type, "types": types, "samples": samples}, sys.stdout)


if __name__ == "__main__":
    main()
