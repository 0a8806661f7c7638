"""The host's limit functions on their own (osdi_host_limit), against tables of cases
worked out from the SPICE algorithms: the limited value and whether it limited."""
import math
from ctypes import POINTER, c_double, c_uint32

import numpy as np
import pytest

from kelmon_c import lib

VT, VCRIT = 0.025, 0.6


def host_limit(name: str, vnew: float, vold: float, *extra: float, init: bool = False):
    args = (c_double * (2 + len(extra)))(vnew, vold, *extra)
    limited = c_uint32(7)
    value = lib.osdi_host_limit(name.encode(), int(init), args, len(args), limited)
    return value, limited.value


PNJLIM = [  # (vnew, vold, expected, limited)
    (0.5, 0.0, 0.5, 0),  # below the critical voltage
    (0.7, 0.69, 0.7, 0),  # a step within 2 vt
    (1.5, 0.7, 0.7 + VT * math.log(1 + 0.8 / VT), 1),  # forward from a forward junction
    (1.5, -1.0, VT * math.log(1.5 / VT), 1),  # forward from a reverse junction
    (0.7, 0.0, VT * math.log(0.7 / VT), 1),
    (0.65, 0.8, VCRIT, 1),  # a fall the logarithm cannot take: the critical voltage
    (-5.0, 0.7, -5.0, 0),  # reverse bias is left alone
    # Steps between vt and 2 vt pass, just past 2 vt they are limited; at vcrit nothing is.
    (0.7, 0.665, 0.7, 0),
    (0.7, 0.645, 0.645 + VT * math.log(1 + 0.055 / VT), 1),
    (0.6, 0.0, 0.6, 0),
    (0.7, 0.3, 0.3 + VT * math.log(1 + 0.4 / VT), 1),
]
FETLIM = [  # vto = 1: off below 1, on above 4.5, the middle band between
    (2.0, 5.0, 3.0, 1),  # on, going off below vto + 3.5: held at vto + 2
    (4.6, 5.0, 4.6, 0),  # on, a small fall
    (20.0, 5.0, 15.0, 1),  # staying on: at most |2 (vold - vto)| + 2 up
    (6.0, 5.0, 6.0, 0),
    (0.0, 2.0, 0.5, 1),  # middle band, decreasing: not below vto - 0.5
    (10.0, 2.0, 5.0, 1),  # middle band, increasing: not above vto + 4
    (3.0, 2.0, 3.0, 0),
    (-5.0, 0.0, -4.0, 1),  # off, falling by more than |2 (vold - vto)| + 2
    (-3.0, 0.0, -3.0, 0),
    (3.0, 0.0, 1.5, 1),  # off, rising past vto + 0.5: held there
    (1.2, 0.0, 1.2, 0),
    # Away from vold = vto +- 1 the two step bounds differ: |2 (vold - vto)| + 2 (vtsthi)
    # and half that plus 2 (vtstlo); here 10 and 7 (vold 5), 6 and 5 (vold -1).
    (13.0, 5.0, 13.0, 0),  # staying on by 8: within vtsthi
    (16.0, 5.0, 15.0, 1),
    (4.0, 5.0, 4.0, 0),  # going off, still above vto + 2
    (-7.0, -1.0, -7.0, 0),  # staying off by 6: not past vtsthi
    (-6.5, -1.0, -6.5, 0),  # by 5.5: past vtstlo only
    (-8.0, -1.0, -7.0, 1),
    (1.4, -1.0, 1.4, 0),  # off, rising to below vto + 0.5
    (0.7, 2.0, 0.7, 0),  # middle band, between vto - 0.5 and vto
    (4.8, 2.0, 4.8, 0),  # middle band, between vto + 3.5 and vto + 4
    (-5.0, 1.0, 0.5, 1),  # at vto: the middle band
    (1.0, 4.5, 3.0, 1),  # at vto + 3.5: on, going off
]
LIMVDS = [
    (20.0, 5.0, 17.0, 1),  # above 3.5, rising: at most 3 vold + 2
    (10.0, 5.0, 10.0, 0),
    (1.0, 5.0, 2.0, 1),  # from above 3.5 to below it: not below 2
    (4.0, 5.0, 4.0, 0),
    (6.0, 1.0, 4.0, 1),  # below 3.5, rising: at most 4
    (-2.0, 1.0, -0.5, 1),  # below 3.5, falling: not below -0.5
    (2.0, 1.0, 2.0, 0),
    (12.0, 3.5, 12.0, 0),  # at 3.5: above, where 3 vold + 2 bounds the rise
    (3.0, 5.0, 3.0, 0),  # to between 2 and 3.5
    (3.8, 1.0, 3.8, 0),  # below 3.5, rising to between 3.5 and 4
    (-0.3, 1.0, -0.3, 0),
]
LIMITLOG = [  # lim_tol = 0.1
    (0.05, 0.0, 0.05, 0),
    (10.0, 0.0, 0.1 + 2.0, 1),  # lim_tol plus the decimal logarithm of 10 / 0.1
    (-9.0, 1.0, 1.0 - 0.1 - 2.0, 1),
    (float("nan"), 1.0, 0.0, 1),  # a NaN restarts from 0
    (1.08, 1.0, 1.08, 0),  # steps within lim_tol of a non-zero vold
    (0.92, 1.0, 0.92, 0),
    (1.2, 1.0, 1.0 + 0.1 + math.log10(2.0), 1),
    (0.8, 1.0, 1.0 - 0.1 - math.log10(2.0), 1),
    (1.0, float("nan"), 0.0, 1),
]


@pytest.mark.parametrize("name, extra, cases", [
    ("pnjlim", (VT, VCRIT), PNJLIM), ("fetlim", (1.0,), FETLIM), ("limvds", (), LIMVDS),
    ("limitlog", (0.1,), LIMITLOG)])
def test_limit_function_tables(name, extra, cases):
    for vnew, vold, expected, was_limited in cases:
        value, limited = host_limit(name, vnew, vold, *extra)
        assert (value, limited) == (pytest.approx(expected, rel=1e-15, abs=1e-15), was_limited), \
            (name, vnew, vold)


# ---- first iteration (init=1): SPICE's starting values, whatever vnew and vold are ----
FIRST_ITERATION = [  # (name, vnew, vold, extra, expected)
    ("pnjlim", 40.0, 0.0, (VT, VCRIT), VCRIT),  # a junction far past its knee starts at vcrit
    ("pnjlim", -5.0, 0.7, (VT, VCRIT), VCRIT),  # a reverse-biased one too
    ("pnjlim", 0.0, 0.0, (VT, 0.75), 0.75),  # the device's own vcrit, not a constant
    ("fetlim", 40.0, 0.0, (1.0,), 1.1),  # the threshold plus 0.1 V
    ("fetlim", -3.0, 5.0, (-0.4,), -0.3),
    ("limvds", 40.0, 0.0, (), 0.1),
    ("limvds", -2.0, 3.0, (), 0.1),
    ("limitlog", 40.0, 3.0, (0.1,), 0.0),
    ("limitlog", float("nan"), 1.0, (0.1,), 0.0),
]


@pytest.mark.parametrize("name, vnew, vold, extra, expected", FIRST_ITERATION)
def test_first_iteration_starts_from_spice_values(name, vnew, vold, extra, expected):
    # The states hold no previous value yet: the start is a safe value, flagged as limited
    # so that the first iterate can never pass for a converged one.
    assert host_limit(name, vnew, vold, *extra, init=True) == (pytest.approx(expected, abs=1e-15),
                                                                1)


@pytest.mark.parametrize("name, count", [("pnjlim", 1), ("pnjlim", 3), ("limvds", 1),
                                         ("fetlim", 0), ("kelmon_unknown", 1)])
def test_unknown_function_or_argument_count_is_nan(name, count):
    value, limited = host_limit(name, 1.0, 0.0, *([0.1] * count))
    assert math.isnan(value) and limited == 7  # the flag is left as it was


def test_null_arguments_are_nan():
    assert math.isnan(lib.osdi_host_limit(None, 0, None, 0, None))
    args = np.array([1.0, 0.0, VT, VCRIT])
    assert math.isnan(lib.osdi_host_limit(b"pnjlim", 0, None, 4, None))
    assert lib.osdi_host_limit(b"pnjlim", 0, args.ctypes.data_as(POINTER(c_double)), 4,
                               None) == pytest.approx(VT * math.log(1.0 / VT))
