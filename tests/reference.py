"""Closed-form physics of the test models, written from the circuit, not from
the engine, so that evaluation results can be checked against it."""
import numpy as np

K_OVER_Q = 1.380649e-23 / 1.602176634e-19
NAN = float("nan")

LINEAR_PARAMS = ["R", "C", "tag", "m", "nf", "i", "hidden"]
DIODE_PARAMS = ["Is", "N", "Rs", "Cj0", "Tt", "Gl", "Rb", "area", "bulk_grounded", "id"]
DIODE_DEFAULTS = dict(Is=1e-14, N=1.0, Rs=10.0, Cj0=1e-12, Tt=1e-9, Gl=1e-6, Rb=1e3, area=1.0,
                      bulk_grounded=0)


def param_row(names, **given):
    row = np.full(len(names), NAN)
    for name, value in given.items():
        row[names.index(name)] = value
    return row


def linear(v, R=1000.0, C=0.5, m=1.0, nf=1, gmin=0.0, analysis=1):
    """Two-terminal conductance m*nf/R (+gmin) in parallel with capacitance m*C."""
    g = m * nf / R + gmin
    vd = v[0] - v[1]
    cap = m * C if analysis != 0 else 0.0
    return dict(currents=np.array([g * vd, -g * vd]),
                conductances=np.array([[g, -g], [-g, g]]),
                charges=np.array([cap * vd, -cap * vd]),
                capacitances=np.array([[cap, -cap], [-cap, cap]]))


def diode_currents(v, temperature=300.0, gmin=0.0, **params):
    """Node currents of the diode model with all four node voltages given and nothing collapsed:
    anode -Rs- inner anode -|>|- cathode -Gl- bulk -Rb- ground."""
    p = {**DIODE_DEFAULTS, **params}
    va, vc, vai, vx = v
    vt = K_OVER_Q * temperature
    area = p["area"]
    i_rs = area / p["Rs"] * (va - vai)
    vd = vai - vc
    i_d = area * p["Is"] * np.expm1(vd / (p["N"] * vt)) + gmin * vd
    i_l = p["Gl"] * (vc - vx)
    i_rb = vx / p["Rb"]
    return np.array([i_rs, i_l - i_d, i_d - i_rs, i_rb - i_l])


def diode_charge(v, temperature=300.0, **params):
    p = {**DIODE_DEFAULTS, **params}
    vd = v[2] - v[1]
    vt = K_OVER_Q * temperature
    q = p["area"] * (p["Cj0"] * vd + p["Tt"] * p["Is"] * np.expm1(vd / (p["N"] * vt)))
    return np.array([0.0, -q, q, 0.0])


def numeric_jacobian(function, v, step=1e-7):
    """Central differences of function (vector of node values) with respect to v."""
    v = np.asarray(v, dtype=float)
    columns = []
    for c in range(len(v)):
        dv = np.zeros_like(v)
        dv[c] = step
        columns.append((function(v + dv) - function(v - dv)) / (2 * step))
    return np.stack(columns, axis=1)
