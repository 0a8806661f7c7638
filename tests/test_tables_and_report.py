"""Table accessors (two-call protocol) and the model report."""
import ctypes

import pytest

import kelmon_c
import model_builds
from kelmon_c import lib

SENTINEL = 0xDEADBEEF


def pair_table(model_id, kind):
    count = getattr(lib, f"get_{kind}_len")(model_id)
    buf = (ctypes.c_uint32 * (2 * count + 2))(*([SENTINEL] * (2 * count + 2)))
    getattr(lib, f"get_{kind}_ffi")(model_id, buf)
    values = list(buf)
    assert values[2 * count:] == [SENTINEL, SENTINEL]  # nothing written past the table
    return [tuple(values[2 * k:2 * k + 2]) for k in range(count)]


def mask(model_id):
    count = lib.get_resistive_mask_len(model_id)
    buf = (ctypes.c_uint8 * (count + 1))(*([7] * (count + 1)))
    lib.get_resistive_mask_ffi(model_id, buf)
    assert buf[count] == 7
    return list(buf[:count])


def names(model_id):
    result = []
    for idx in range(lib.get_param_flags_len(model_id) + 1):
        length = lib.get_param_name_len(model_id, idx)
        buf = (ctypes.c_uint8 * (length + 1))(*([0xAA] * (length + 1)))
        lib.get_param_name_ffi(model_id, idx, buf)
        assert buf[length] == 0xAA  # no terminator
        result.append(bytes(buf[:length]).decode())
    assert result.pop() == ""  # index == count has no name
    return result


class TestAccessors:
    def test_diode_tables(self, load_model):
        meta, _ = load_model("diode")
        assert pair_table(meta.model_id, "resist_jac_pairs") == [
            (0, 0), (0, 2), (2, 0), (2, 2), (2, 1), (1, 2), (1, 1), (1, 3), (3, 1), (3, 3)]
        assert pair_table(meta.model_id, "react_jac_pairs") == [(2, 2), (2, 1), (1, 2), (1, 1)]
        assert pair_table(meta.model_id, "collapsible_pairs") == [(2, 0), (3, 0xFFFFFFFF)]
        assert mask(meta.model_id) == [1, 1, 1, 1]
        assert names(meta.model_id) == ["Is", "N", "Rs", "Cj0", "Tt", "Gl", "Rb", "area",
                                        "bulk_grounded", "id"]
        flags = (ctypes.c_uint32 * 11)(*([SENTINEL] * 11))
        assert lib.get_param_flags_len(meta.model_id) == 10
        lib.get_param_flags_ffi(meta.model_id, flags)
        assert list(flags) == [0] * 7 + [0x40000000, 0x40000001, 0x80000000, SENTINEL]

    def test_mask_marks_rows_and_collapsible_members_only(self, model_path):
        meta = kelmon_c.load(model_path("wide", model_builds.wide_variant(nodes=4, pairs=2)))
        assert pair_table(meta.model_id, "resist_jac_pairs") == [(0, 0), (0, 1)]
        assert mask(meta.model_id) == [1, 0, 0, 1]  # node 1 is only a column; 3 is collapsible

    def test_empty_tables_and_odd_names(self, model_path):
        flags = model_builds.wide_variant(nodes=3, params=4) + ["KELMON_WIDE_ODD_NAMES"]
        meta = kelmon_c.load(model_path("wide", flags))
        assert pair_table(meta.model_id, "react_jac_pairs") == []
        assert names(meta.model_id) == ["p\ufffd0", "", "", "p3"]
        assert lib.get_param_name_len(meta.model_id, 1) == 0

    def test_unknown_models_give_neutral_results(self, capfd):
        for model_id in (0, 4000000):
            for kind in ("resist_jac_pairs", "react_jac_pairs", "collapsible_pairs"):
                assert pair_table(model_id, kind) == []
            assert mask(model_id) == []
            assert names(model_id) == []
            buf = (ctypes.c_uint8 * 4)(9, 9, 9, 9)
            lib.get_param_name_ffi(model_id, 0, buf)
            assert list(buf) == [9, 9, 9, 9]
        assert capfd.readouterr().err == ""


def report(capfd, model_id):
    lib.dump_model_info(model_id)
    captured = capfd.readouterr()
    return captured.out, captured.err


LINEAR_REPORT = """\
=== Model {id} ===
  num_nodes=2 num_terminals=2
  instance_size=72 model_size=48
  node_map_off=56
  num_resist_jac=4 num_react_jac=4

  param_flags (first 20 of 7):
    [  0] flags=0x00000000  kind=MODEL  ty=REAL
    [  1] flags=0x00000000  kind=MODEL  ty=REAL
    [  2] flags=0x00000002  kind=MODEL  ty=STR
    [  3] flags=0x40000000  kind=INST  ty=REAL
    [  4] flags=0x40000001  kind=INST  ty=INT
    [  5] flags=0x80000000  kind=OPVAR  ty=REAL
    [  6] flags=0x00000000  kind=MODEL  ty=REAL

  node_map after collapsing: [0, 1]
  num_slots=2

  resist_jac_pairs (first 16 of 4):
    [ 0] (0, 0) \u2190 terminal-terminal
    [ 1] (0, 1) \u2190 terminal-terminal
    [ 2] (1, 0) \u2190 terminal-terminal
    [ 3] (1, 1) \u2190 terminal-terminal

  Terminal-terminal pairs after collapsing: 4 resistive, 4 reactive
    jac[0] (0,0) \u2192 slot (0,0)
    jac[1] (0,1) \u2192 slot (0,1)
    jac[2] (1,0) \u2192 slot (1,0)
    jac[3] (1,1) \u2192 slot (1,1)
    react_jac[0] (0,0) \u2192 slot (0,0)
    react_jac[1] (0,1) \u2192 slot (0,1)
    react_jac[2] (1,0) \u2192 slot (1,0)
    react_jac[3] (1,1) \u2192 slot (1,1)

  collapsible_pairs (0):
"""


class TestReport:
    def test_full_text_of_the_linear_model(self, capfd, load_model):
        meta, _ = load_model("linear")
        out, err = report(capfd, meta.model_id)
        assert (out, err) == (LINEAR_REPORT.format(id=meta.model_id), "")

    def test_collapse_view_of_the_diode(self, capfd, load_model):
        meta, _ = load_model("diode")
        out, _ = report(capfd, meta.model_id)
        assert "\n  node_map after collapsing: [0, 1, 0, 3]\n  num_slots=4\n" in out
        assert out.endswith("\n  collapsible_pairs (2):\n"
                            "    [0] (2 internal, 0 terminal)\n"
                            "    [1] (3 internal, 4294967295 internal)\n")
        assert "Terminal-terminal pairs after collapsing: 7 resistive, 4 reactive\n" in out
        assert "    jac[4] (2,1) \u2192 slot (0,1)\n" in out
        assert "    [ 4] (2, 1)\n" in out  # raw indices decide the marker, not the collapse

    def test_unused_slots_still_count(self, capfd, model_path):
        meta = kelmon_c.load(model_path("wide", model_builds.wide_variant(
            nodes=5, pairs=4, collapsible="{{2,1}}")))
        out, _ = report(capfd, meta.model_id)
        assert "  node_map after collapsing: [0, 1, 1, 3, 4]\n  num_slots=5\n" in out
        assert "    [0] (2 internal, 1 terminal)\n" in out

    # A collapsed node map can keep a slot numbered like the terminal count (slot 2
    # of a two-terminal model): it is internal, and its pairs are not terminal pairs.
    @pytest.mark.parametrize("collapsible, count", [("{{3,0}}", 9), ("{{4,2}}", 4)])
    def test_terminal_pairs_after_collapsing(self, capfd, model_path, collapsible, count):
        meta = kelmon_c.load(model_path("wide", model_builds.wide_variant(
            nodes=5, pairs=25, collapsible=collapsible)))
        out, _ = report(capfd, meta.model_id)
        assert f"Terminal-terminal pairs after collapsing: {count} resistive, 0 reactive\n" in out

    @pytest.mark.parametrize("count, flag_lines, totals", [
        (3, 3, None), (20, 20, None), (21, 20, "    ... (21 total: 7 MODEL, 7 INST, 7 OPVAR)\n")])
    def test_parameter_limit(self, capfd, model_path, count, flag_lines, totals):
        meta = kelmon_c.load(model_path("wide", model_builds.wide_variant(params=count)))
        out, _ = report(capfd, meta.model_id)
        assert f"  param_flags (first 20 of {count}):\n" in out
        assert out.count(" flags=0x") == flag_lines
        assert ("total:" in out) == (totals is not None)
        if totals:
            assert totals in out
        if count > 5:
            assert "    [  5] flags=0x40000001  kind=INST  ty=INT\n" in out

    def test_pair_limit(self, capfd, model_path):
        meta = kelmon_c.load(model_path("wide", model_builds.wide_variant(nodes=8, pairs=40)))
        out, _ = report(capfd, meta.model_id)
        assert "  resist_jac_pairs (first 16 of 40):\n" in out
        assert "    [15] (1, 7)\n" in out and "[16] (2, 0)" not in out

    def test_unknown_model(self, capfd):
        assert report(capfd, 7777777) == ("", "dump_model_info: unknown model_id=7777777\n")
