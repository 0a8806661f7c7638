"""Circuit workflows from one model in several analyses, against exact answers: AC
responses against closed forms, transient steps against each method's exact recurrence."""
import ctypes
import pathlib
import sys

import numpy as np
import pytest

import kelmon_c
import reference

pytestmark = pytest.mark.jax
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
circuits = pytest.importorskip("circuits")  # imports jax and kelmon_jax
kj = circuits.kj
FREQUENCIES = np.logspace(2, 9, 29)


@pytest.fixture(scope="module")
def models():
    # Loaded for DC: AC and transient evaluations ask for their analysis per call.
    return kj.load(kj.example_model("diode"), analysis="dc"), \
        kj.load(kj.example_model("resistor"), analysis="dc")


def test_rc_lowpass_against_the_closed_form(models):
    _, linear = models
    response = circuits.rc_lowpass_ac(linear, FREQUENCIES, ohms=1e3, farads=1e-9)
    exact = 1.0 / (1.0 + 2j * np.pi * FREQUENCIES * 1e3 * 1e-9)
    np.testing.assert_allclose(response, exact, rtol=1e-13, atol=1e-16)
    assert abs(abs(response[np.argmin(abs(FREQUENCIES - 1 / (2e-6 * np.pi)))])
               - 2 ** -0.5) < 0.05  # -3 dB near the corner


def test_biased_diode_against_the_closed_form(models):
    diode, linear = models
    anode, response = circuits.diode_ac(diode, linear, bias=1.0, ohms=100.0,
                                        frequencies=FREQUENCIES)
    vt = reference.K_OVER_Q * 300.0
    p = reference.DIODE_DEFAULTS
    current = p["Is"] * np.expm1(anode / vt)
    assert (1.0 - anode) / 100.0 == pytest.approx(current, rel=1e-12)  # the operating point
    g_d = p["Is"] * np.exp(anode / vt) / vt
    c_d = p["Cj0"] + p["Tt"] * g_d
    g_r = 1 / 100.0
    exact = g_r / (g_r + g_d + 2j * np.pi * FREQUENCIES * c_d)
    np.testing.assert_allclose(response, exact, rtol=1e-10)


def test_operating_point_converges_in_dc(models):
    diode, linear = models
    _, residuals = circuits.diode_operating_point(diode, linear, bias=1.0, ohms=100.0)
    assert residuals[-1] < 1e-15 and residuals[0] > 1e-4


@pytest.mark.parametrize("method", circuits.METHODS)
def test_rc_step_follows_each_methods_exact_recurrence(models, method):
    _, linear = models
    waveform, residuals = circuits.rc_step(linear, method)
    np.testing.assert_allclose(waveform, circuits.rc_step_exact(method), rtol=1e-12, atol=1e-15)
    assert residuals.max() < 1e-15


def test_methods_differ_and_approach_the_exponential(models):
    _, linear = models
    times = 2e-7 * np.arange(1, 41)
    exact = 1 - np.exp(-times / 1e-6)
    errors = {m: np.abs(circuits.rc_step(linear, m)[0] - exact).max() for m in circuits.METHODS}
    assert errors["trapezoidal"] < errors["backward-euler"] / 5


def test_half_wave_rectifier(models):
    diode, linear = models
    times, source, out, residuals = circuits.half_wave_rectifier(diode, linear, periods=2)
    assert residuals.max() < 1e-9  # every step solves its backward-Euler equations
    settled = out[len(out) // 2:]
    assert np.all(out <= source.max()) and settled.min() > 3.5  # smoothed, below the peak
    drop = source.max() - out.max()
    assert 0.3 < drop < 1.0  # one diode drop
    # Ripple of a reservoir capacitor: about I_load / (f C) per period.
    ripple = settled.max() - settled.min()
    assert 0.5 * 4.3 / 1e3 / 50 / 100e-6 < ripple < 1.5 * 4.3 / 1e3 / 50 / 100e-6


class TestAnalysesPerCall:
    def test_model_and_batch_evaluate_in_the_analysis_asked_for(self, models):
        import jax
        import kelmon

        diode, _ = models
        voltages = np.array([[0.6, 0.0, 0.55, 0.1]] * 3)
        rows = diode.params(3, area=np.array([1.0, 2.0, 3.0]))
        assert diode.for_analysis("ac") is diode.for_analysis(1) is not diode
        assert diode.for_analysis("dc") is diode
        static = diode.evaluate(voltages, rows)
        small_signal = jax.jit(lambda v: diode.evaluate(v, rows, analysis="ac"))(voltages)
        assert np.all(np.asarray(static.capacitances) == 0)
        assert np.all(np.asarray(small_signal.capacitances)[:, 2, 2] > 0)
        np.testing.assert_array_equal(small_signal.conductances, static.conductances)
        batch = diode.prepare(rows)
        tran = batch.for_analysis("tran")
        assert batch.for_analysis("tran") is tran and tran.model.analysis == 2
        mapped = jax.vmap(lambda v: batch.evaluate(v, analysis="tran"))(np.stack([voltages] * 2))
        np.testing.assert_array_equal(mapped.capacitances[1],
                                      diode.evaluate(voltages, rows, analysis="tran").capacitances)
        sibling = tran.handle
        batch.close()
        assert tran.closed and kelmon.osdi_handle_num_devices(sibling) == 0
        with pytest.raises(RuntimeError, match="closed"):
            batch.for_analysis("ac")

    @pytest.mark.parametrize("method, reactive", [
        ("Model.evaluate", "capacitances"), ("Model.residual", "charges"),
        ("Batch.evaluate", "capacitances"), ("Batch.residual", "charges"),
        ("Batch.sparse", "capacitance_values"), ("Batch.operating_point", None),
    ])
    def test_every_per_call_method_takes_the_analysis(self, model_path, method, reactive):
        """A model loaded for DC and asked for a transient: the library's evaluations get
        the transient's flags, and the reactive outputs are there (zero in DC)."""
        import jax

        diode = kj.load(model_path("diode"), analysis="dc")
        library = kelmon_c.ModelLibrary(model_path("diode"))
        flags = library.var(ctypes.c_uint32, "kelmon_test_last_eval_flags")
        voltages = np.array([[0.6, 0.0, 0.55, 0.1]] * 3)
        rows = diode.params(3, area=np.array([1.0, 2.0, 3.0]))
        with diode.prepare(rows) as batch:
            owner, name = method.split(".")
            call = getattr(diode if owner == "Model" else batch, name)
            inputs = (voltages, rows) if owner == "Model" else (voltages,)
            analysis_bits = 0x800 | 0x1000 | 0x2000 | 0x8000  # DC, AC, transient, static
            for analysis, expected_bits in (("dc", 0x800 | 0x8000), ("tran", 0x2000)):
                flags.value = 0
                out = jax.block_until_ready(call(*inputs, analysis=analysis))
                assert flags.value & analysis_bits == expected_bits, analysis
                if reactive is not None:
                    values = np.asarray(getattr(out, reactive))
                    assert np.any(values != 0) == (analysis == "tran"), analysis
