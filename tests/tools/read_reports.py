#!/usr/bin/env python3
"""Reads the JSON and JUnit reports of `dvcheck validate` on their own: checks the JUnit file
for the elements and attributes its schema requires, and prints the verdicts of both reports
as SOURCE<TAB>LIBRARY<TAB>CHECK<TAB>VERDICT lines for a test to compare with the text output.
Exit status 1 with the problems on standard error when a report is malformed."""
import json
import sys
import xml.etree.ElementTree as ET


def read_junit(path, problems, lines):
    root = ET.parse(path).getroot()
    if root.tag != "testsuites":
        problems.append("root element is %s, not testsuites" % root.tag)
    total_tests = total_failures = 0
    for suite in root:
        if suite.tag != "testsuite":
            problems.append("unexpected element %s in testsuites" % suite.tag)
            continue
        for attribute in ("name", "tests", "failures", "errors", "time", "timestamp", "hostname", "id", "package"):
            if attribute not in suite.attrib:
                problems.append("testsuite without %s" % attribute)
        children = [child.tag for child in suite]
        for required in ("properties", "system-out", "system-err"):
            if required not in children:
                problems.append("testsuite %s without %s" % (suite.get("name"), required))
        # The schema's order: properties, test cases, system-out, system-err.
        order = [tag for tag in children if tag != "testcase"]
        if order != ["properties", "system-out", "system-err"] or children[0] != "properties":
            problems.append("testsuite %s: children out of order: %s" % (suite.get("name"), children))
        failures = 0
        cases = suite.findall("testcase")
        for case in cases:
            for attribute in ("name", "classname", "time"):
                if attribute not in case.attrib:
                    problems.append("testcase without %s" % attribute)
            float(case.get("time", "0"))
            failure = case.find("failure")
            output = case.find("system-out")
            if failure is not None:
                for attribute in ("message", "type"):
                    if attribute not in failure.attrib:
                        problems.append("failure without %s" % attribute)
                verdict = "FAIL"
                failures += 1
            elif output is not None and (output.text or "").startswith("WARN"):
                verdict = "WARN"
            else:
                verdict = "PASS"
            lines.append("junit\t%s\t%s\t%s" % (suite.get("name"), case.get("name"), verdict))
        if suite.get("tests") != str(len(cases)):
            problems.append("testsuite %s counts %s tests, holds %d" % (suite.get("name"), suite.get("tests"), len(cases)))
        if suite.get("failures") != str(failures):
            problems.append("testsuite %s counts %s failures, holds %d" % (suite.get("name"), suite.get("failures"), failures))
        total_tests += len(cases)
        total_failures += failures
    if root.get("tests") != str(total_tests) or root.get("failures") != str(total_failures):
        problems.append("testsuites totals do not add up")


def read_json(path, problems, lines):
    with open(path, encoding="utf-8") as stream:
        report = json.load(stream)
    for key in ("result", "strictness", "repeat", "seed", "timeout_seconds", "seconds", "libraries"):
        if key not in report:
            problems.append("JSON report without %s" % key)
    for library in report.get("libraries", []):
        for key in ("library", "path", "result", "passed", "warnings", "failed", "seconds", "host", "checks"):
            if key not in library:
                problems.append("library without %s" % key)
        for check in library.get("checks", []):
            for key in ("name", "group", "result", "finding", "detail", "seconds"):
                if key not in check:
                    problems.append("check without %s" % key)
            lines.append("json\t%s\t%s\t%s" % (library["library"], check["name"], check["result"]))


def main():
    problems, lines = [], []
    for path in sys.argv[1:]:
        (read_junit if path.endswith(".xml") else read_json)(path, problems, lines)
    for line in lines:
        print(line)
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
