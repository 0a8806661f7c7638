// The human-readable model report. It is built under one registry read lock
// so that all of its lines describe one consistent record.
#include <cstdio>
#include <string>

#include "../boundary.h"
#include "../kelmon.h"
#include "../loading/collapse.h"
#include "../loading/registry.h"
#include "../text.h"

namespace kelmon {
namespace {

// The section headings spell out 20 and 16 literally, so those headings must change along with
// these limits.
constexpr size_t REPORT_PARAM_LIMIT = 20;
constexpr size_t REPORT_PAIR_LIMIT = 16;

// The top two bits index the table, and every two-bit value has an entry: 0x40000000 >> 30 is 1,
// which gives INST.
const char *kind_name(uint32_t flags) {
    static const char *const names[] = {"MODEL", "INST", "OPVAR", "?"};
    return names[flags >> 30];
}

// The masked value indexes a four-entry table, so it must stay below 4.
const char *type_name(uint32_t flags) {
    static const char *const names[] = {"REAL", "INT", "STR", "?"};
    return names[flags & PARA_TY_MASK];
}

// Pads on the left with spaces: 7 at width 3 gives "  7". Numbers wider than width come back
// unpadded, so 1234 at width 3 stays "1234".
std::string right_aligned(size_t value, size_t width) {
    std::string digits = concat(value);
    return std::string(digits.size() < width ? width - digits.size() : 0, ' ') + digits;
}

// Gives eight lowercase hex digits, zero-padded; the ninth char holds snprintf's terminator.
std::string hex8(uint32_t value) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", value);
    return digits;
}

// Lists at most REPORT_PARAM_LIMIT flags. The per-kind totals follow only when some flags were cut
// off.
void append_params(std::string &out, const LoadedOsdi &entry) {
    const auto &flags = entry.param_flags;
    out += concat("\n  param_flags (first 20 of ", flags.size(), "):\n");
    for (size_t i = 0; i < flags.size() && i < REPORT_PARAM_LIMIT; ++i)
        out += concat("    [", right_aligned(i, 3), "] flags=0x", hex8(flags[i]),
                      "  kind=", kind_name(flags[i]), "  ty=", type_name(flags[i]), "\n");
    if (flags.size() <= REPORT_PARAM_LIMIT) return;
    size_t kinds[4] = {};
    for (uint32_t word : flags) ++kinds[word >> 30];
    out += concat("    ... (", flags.size(), " total: ", kinds[0], " MODEL, ", kinds[1], " INST, ",
                  kinds[2], " OPVAR)\n");
}

// Prints the node mapping the view gives after collapsing, then the first resistive pairs with
// terminal-to-terminal ones marked. After that come every resistive and reactive terminal entry
// the view kept, with no limit applied.
void append_collapse_view(std::string &out, const LoadedOsdi &entry,
                          const ModelCollapseView &view) {
    out += "\n  node_map after collapsing: [";
    for (size_t j = 0; j < view.node_map.size(); ++j)
        out += concat(j == 0 ? "" : ", ", view.node_map[j]);
    out += concat("]\n  num_slots=", view.num_slots, "\n");
    out += concat("\n  resist_jac_pairs (first 16 of ", entry.resist_jac_pairs.size(), "):\n");
    for (size_t i = 0; i < entry.resist_jac_pairs.size() && i < REPORT_PAIR_LIMIT; ++i) {
        const OsdiNodePair &pair = entry.resist_jac_pairs[i];
        // A pair joins terminals when both of its nodes lie below num_terminals.
        bool joins_terminals =
            pair.node_1 < entry.num_terminals && pair.node_2 < entry.num_terminals;
        out += concat("    [", right_aligned(i, 2), "] (", pair.node_1, ", ", pair.node_2, ")",
                      joins_terminals ? " \u2190 terminal-terminal" : "", "\n");
    }
    out += concat(
        "\n  Terminal-terminal pairs after collapsing: ", view.resist_terminal_entries.size(),
        " resistive, ", view.react_terminal_entries.size(), " reactive\n");
    for (const TerminalJacobianEntry &kept : view.resist_terminal_entries)
        out += concat("    jac[", kept.index, "] (", kept.row, ",", kept.column, ") \u2192 slot (",
                      kept.row_slot, ",", kept.column_slot, ")\n");
    for (const TerminalJacobianEntry &kept : view.react_terminal_entries)
        out += concat("    react_jac[", kept.index, "] (", kept.row, ",", kept.column,
                      ") \u2192 slot (", kept.row_slot, ",", kept.column_slot, ")\n");
}

void append_collapsible(std::string &out, const LoadedOsdi &entry) {
    // Node indices below num_terminals are terminals; the rest are internal.
    auto role = [&](uint32_t node) { return node < entry.num_terminals ? "terminal" : "internal"; };
    out += concat("\n  collapsible_pairs (", entry.collapsible_pairs.size(), "):\n");
    for (size_t k = 0; k < entry.collapsible_pairs.size(); ++k) {
        const OsdiNodePair &pair = entry.collapsible_pairs[k];
        out += concat("    [", k, "] (", pair.node_1, " ", role(pair.node_1), ", ", pair.node_2,
                      " ", role(pair.node_2), ")\n");
    }
}

// Writes the header lines, then the parameters, the collapse view and the collapsible pairs, in
// that order.
std::string model_report(uint32_t model_id, const LoadedOsdi &entry) {
    std::string out = concat("=== Model ", model_id, " ===\n");
    out += concat("  num_nodes=", entry.num_nodes, " num_terminals=", entry.num_terminals, "\n");
    out += concat("  instance_size=", entry.instance_size, " model_size=", entry.model_size, "\n");
    out += concat("  node_map_off=", entry.node_mapping_offset, "\n");
    out += concat("  num_resist_jac=", entry.num_resistive_jacobian_entries,
                  " num_react_jac=", entry.num_reactive_jacobian_entries, "\n");
    append_params(out, entry);
    // The view is derived from this same entry while the caller holds it, so it matches the lines
    // above.
    append_collapse_view(out, entry, model_collapse_view(entry));
    append_collapsible(out, entry);
    return out;
}

}  // namespace
}  // namespace kelmon

// An unknown id goes to stderr. Otherwise the whole report is built first, then written to stdout
// in one call and flushed.
KELMON_API void dump_model_info(uint32_t model_id) {
    kelmon::guard_boundary_void("dump_model_info", [&] {
        kelmon::with_model(model_id, [&](const kelmon::LoadedOsdi *entry) {
            if (entry == nullptr) {
                kelmon::write_stderr_line(
                    kelmon::concat("dump_model_info: unknown model_id=", model_id));
                return;
            }
            std::string report = kelmon::model_report(model_id, *entry);
            std::fwrite(report.data(), 1, report.size(), stdout);
            std::fflush(stdout);
        });
    });
}
