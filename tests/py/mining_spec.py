"""A mining spec and a review finding as the mining tests write them: shared by those tests and
by the programs others start, which need none of pytest (its import was most of such a
program's start)."""

import json


def spec(detectors, **overrides):
    doc = {
        "detectors": detectors,
        "reentry_lookback": 3,
        "edit_tools": ["Edit"],
        "plan_tools": ["ExitPlanMode"],
        "denial_excluded_tools": ["Skip"],
        "provenance": {"subagent_tools": ["Task"]},
        "user_message": {"stages": [{"kind": "Base", "band": 0.6, "reason": "base"}]},
        "calibrated": {"stages": []},
        "review": {},
    }
    doc.update(overrides)
    return json.dumps(doc)


class Finding:
    def __init__(self, comment, file=None, line_start=None, line_end=None):
        self.comment, self.file, self.line_start, self.line_end = comment, file, line_start, line_end
