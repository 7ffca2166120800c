"""The judging functions from Python: the audit draw's conversions and errors, and the
exact upper bound against an independent bisection on the binomial CDF."""

import math

import pytest

from re_zizavezozi import _native


def binomial_cdf(k: int, n: int, p: float) -> float:
    return math.fsum(math.comb(n, j) * p**j * (1 - p) ** (n - j) for j in range(k + 1))


def clopper_pearson_upper(k: int, n: int, alpha: float) -> float:
    """Independent oracle: the smallest p with P(X <= k) <= alpha, by plain bisection."""
    if k >= n:
        return 1.0
    lo, hi = k / n, 1.0
    for _ in range(200):
        mid = (lo + hi) / 2
        if binomial_cdf(k, n, mid) > alpha:
            lo = mid
        else:
            hi = mid
    return hi


@pytest.mark.parametrize("k,n,alpha", [(0, 1, 0.05), (0, 20, 0.05), (1, 10, 0.05), (3, 10, 0.1),
                                       (7, 50, 0.01), (49, 50, 0.05), (10, 100, 0.05), (0, 200, 0.001)])
def test_exact_upper_bound_matches_bisection(k, n, alpha):
    assert _native.judge_exact_upper_bound(k, n, alpha) == pytest.approx(clopper_pearson_upper(k, n, alpha),
                                                                       abs=1e-9)


def test_exact_upper_bound_edges_and_arguments():
    assert _native.judge_exact_upper_bound(5, 5, 0.05) == 1.0
    assert _native.judge_exact_upper_bound(hits=0, n=0, alpha=0.5) == 1.0
    assert _native.judge_exact_upper_bound(3, 10, 0.0) == 1.0
    assert _native.judge_exact_upper_bound(3, 10, 1.0) == pytest.approx(0.3, abs=1e-15)
    with pytest.raises(OverflowError):
        _native.judge_exact_upper_bound(-1, 10, 0.05)
    with pytest.raises(TypeError, match="alpha"):
        _native.judge_exact_upper_bound(1, 10, "x")
    assert _native.judge_exact_upper_bound.__doc__.startswith("The exact (Clopper-Pearson)")


ROWS = [("k%d" % i, "bug" if i % 3 else "ux", i / 10, i % 2 == 0) for i in range(12)]


def test_audit_draw_is_reproducible_and_split_by_verdict():
    args = (ROWS, 3, 2, "seed", [("ux", 1)], "bug", 0.0)
    core, oversample = _native.judge_sample_audit(*args)
    assert (core, oversample) == _native.judge_sample_audit(*args)
    assert oversample == []
    assert len(core) == 5
    assert [ROWS[i][3] for i in core] == [True, True, True, False, False]
    assert ROWS[core[0]][1] == "ux" and ROWS[core[3]][1] == "ux"


def test_audit_none_quota_and_oversample():
    core, oversample = _native.judge_sample_audit(ROWS, 0, 0, "s", [("ux", None)], "bug", 0.5)
    assert core == [0, 6, 3, 9]  # accepted ux rows in key order, then rejected ones
    assert oversample == []
    core, oversample = _native.judge_sample_audit(ROWS, 2, 0, "s", [], "bug", 1.0)
    assert core == [] and oversample == [2, 4]


@pytest.mark.parametrize("rows,quotas,share,error,match", [
    ("abc", [], 0.0, TypeError, "rows"),
    ([["k", "bug", 0.1, True]], [], 0.0, TypeError, "rows"),
    ([("k", "bug", 0.1)], [], 0.0, ValueError, "expected tuple of length 4, but got tuple of length 3"),
    ([("k", "bug", 0.1, 1)], [], 0.0, TypeError, "rows"),
    (ROWS, "ux", 0.0, TypeError, "quotas"),
    (ROWS, [("ux",)], 0.0, ValueError, "expected tuple of length 2, but got tuple of length 1"),
    (ROWS, [("ux", -2)], 0.0, ValueError, "^negative audit quota for ux: -2$"),
    (ROWS, [], 1.5, ValueError, "^audit oversample share must be a number from 0 to 1$"),
    (ROWS, [], float("nan"), ValueError, "oversample share"),
    ([("k", "bug", float("nan"), True), ("j", "bug", 0.1, True)], [], 0.5, ValueError,
     "^audit row 0 has a NaN score$"),
    ([("k", "bug", 0.1, True), ("k", "bug", 0.2, True), ("k", "bug", 0.3, True)], [("bug", 2)], 0.5, ValueError,
     "^audit draw wants 1 core rows but only 0 remain after oversampling duplicate-keyed rows$"),
])
def test_audit_errors(rows, quotas, share, error, match):
    with pytest.raises(error, match=match):
        _native.judge_sample_audit(rows, 1, 1, "s", quotas, "bug", share)


def test_audit_accepts_numpy_bool():
    numpy = pytest.importorskip("numpy")
    core, _ = _native.judge_sample_audit([("k", "bug", 0.1, numpy.bool_(True))], 1, 0, "s", [], "bug", 0.0)
    assert core == [0]


def lowered_every_time(k, n):
    """The bound when no bracket midpoint's cdf exceeds alpha: k / n plus the final width."""
    lo, hi = k / n, 1.0
    for _ in range(60):
        hi = (hi + lo) * 0.5
    return hi


@pytest.mark.parametrize("k, n, alpha, expected", [
    (1, 5, 2.0, lowered_every_time(1, 5)),
    (3, 10, 1.5, lowered_every_time(3, 10)),
    (3, 10, float("inf"), lowered_every_time(3, 10)),
    # Every cdf exceeds a negative alpha: hi never moves.
    (3, 10, -0.01, 1.0),
    (3, 10, -float("inf"), 1.0),
])
def test_exact_upper_bound_answers_any_alpha_but_nan(k, n, alpha, expected):
    assert _native.judge_exact_upper_bound(k, n, alpha) == expected
    assert 1 / 5 <= lowered_every_time(1, 5) < 1 / 5 + 1e-15
    with pytest.raises(ValueError, match=r"^argument 'alpha': must not be NaN, got nan$"):
        _native.judge_exact_upper_bound(k, n, float("nan"))


def test_exact_upper_bound_too_many_hits_is_a_memory_error():
    with pytest.raises(MemoryError):
        _native.judge_exact_upper_bound(2**62, 2**63, 0.05)
