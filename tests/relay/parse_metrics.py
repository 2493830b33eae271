#!/usr/bin/env python3
"""Reads a /metrics text with the Prometheus client's own parser and prints every sample as one
JSON object: {"name{label="value",...}": value}. Exits 1 when the text is not the format."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    with open(sys.argv[1], encoding="utf-8") as text:
        families = list(text_string_to_metric_families(text.read()))
    samples = {}
    types = {}
    for family in families:
        types[family.name] = family.type
        for sample in family.samples:
            labels = ",".join(f'{key}="{value}"' for key, value in sorted(sample.labels.items()))
            samples[f"{sample.name}{{{labels}}}"] = sample.value
    json.dump({"types": types, "samples": samples}, sys.stdout, sort_keys=True)


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # the parser's complaint is the test's failure
        print(f"not the Prometheus text format: {error}", file=sys.stderr)
        sys.exit(1)
