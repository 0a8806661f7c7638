/*
 * Copies a module's self-description into a LoadedOsdi at load time: its name and flags, one
 * NodeDescription per node and one NoiseSourceDescription per noise source. Every string taken
 * from the library goes through text_of, which decodes it lossily and turns a null pointer into an
 * empty string. The library's nature and discipline tables are looked up once per call. Each
 * node's nature references are then followed into these tables with bounds checks, so a missing
 * table or an out-of-range reference leaves the text empty.
 */
#include "structure.h"

#include <dlfcn.h>

#include "utf8.h"

namespace kelmon {
namespace {

std::string text_of(const char *text) {
    return text != nullptr ? decode_utf8_lossy(text) : std::string();
}

// The library-wide nature and discipline tables; empty when a library has none
// (before 0.5) or does not export their lengths.
struct NatureTables {
    const OsdiNature *natures = nullptr;
    uint32_t num_natures = 0;
    const OsdiDiscipline *disciplines = nullptr;
    uint32_t num_disciplines = 0;
};

template <class Table>
void find_table(void *library, const char *name, const char *length_name, const Table *&table,
                uint32_t &length) {
    // Both the table and its length symbol must be exported. If either is missing, the outputs
    // keep their null and zero values, so every later lookup fails its bounds check.
    const auto *found = static_cast<const Table *>(::dlsym(library, name));
    const auto *count = static_cast<const uint32_t *>(::dlsym(library, length_name));
    if (found == nullptr || count == nullptr) return;
    table = found;
    length = *count;
}

NatureTables find_nature_tables(void *library) {
    NatureTables tables;
    find_table(library, "OSDI_NATURES", "OSDI_NATURES_LEN", tables.natures, tables.num_natures);
    find_table(library, "OSDI_DISCIPLINES", "OSDI_DISCIPLINES_LEN", tables.disciplines,
               tables.num_disciplines);
    return tables;
}

const OsdiDiscipline *discipline_of(const NatureTables &tables, OsdiNatureRef ref) {
    const bool names_discipline =
        ref.ref_type == NATREF_DISCIPLINE_FLOW || ref.ref_type == NATREF_DISCIPLINE_POTENTIAL;
    // Only the two discipline reference kinds name a discipline. An index at or past the exported
    // length gives null, and when the table is missing the length is 0, so every index does.
    if (!names_discipline || ref.index >= tables.num_disciplines) return nullptr;
    return &tables.disciplines[ref.index];
}

std::string nature_name(const NatureTables &tables, OsdiNatureRef ref) {
    uint32_t nature = OSDI_NO_INDEX;
    if (ref.ref_type == NATREF_NATURE) nature = ref.index;
    // For a discipline reference, the nature index comes from that discipline's flow or potential
    // entry and not from ref.index. For example, a NATREF_DISCIPLINE_FLOW reference with index 2
    // reads disciplines[2].flow.
    if (const OsdiDiscipline *discipline = discipline_of(tables, ref))
        nature = ref.ref_type == NATREF_DISCIPLINE_FLOW ? discipline->flow : discipline->potential;
    // The index is checked against the exported nature count before the table is read, whichever
    // way the index was found.
    return nature < tables.num_natures ? text_of(tables.natures[nature].name) : std::string();
}

std::string discipline_name(const NatureTables &tables, OsdiNatureRef ref) {
    const OsdiDiscipline *discipline = discipline_of(tables, ref);
    return discipline != nullptr ? text_of(discipline->name) : std::string();
}

NodeDescription describe_node(const DescriptorFields &fields, const NatureTables &tables,
                              uint32_t j) {
    const OsdiNode &node = fields.nodes[j];
    NodeDescription described;
    described.texts[NodeDescription::NAME] = text_of(node.name);
    described.texts[NodeDescription::UNITS] = text_of(node.units);
    described.texts[NodeDescription::RESIDUAL_UNITS] = text_of(node.residual_units);
    described.is_flow = node.is_flow;
    // The per-node nature arrays may be null. When they are, the discipline and nature texts stay
    // empty.
    if (fields.unknown_nature != nullptr) {
        const OsdiNatureRef unknown = fields.unknown_nature[j];
        described.texts[NodeDescription::DISCIPLINE] = discipline_name(tables, unknown);
        described.texts[NodeDescription::UNKNOWN_NATURE] = nature_name(tables, unknown);
    }
    if (fields.residual_nature != nullptr)
        described.texts[NodeDescription::RESIDUAL_NATURE] =
            nature_name(tables, fields.residual_nature[j]);
    return described;
}

}  // namespace

void build_structure_tables(const DescriptorFields &fields, void *library, LoadedOsdi &entry) {
    entry.module_name = text_of(fields.name);
    entry.module_flags = fields.module_flags;
    const NatureTables tables = find_nature_tables(library);
    // With no node array, no nodes are recorded, even if num_nodes is nonzero.
    if (fields.nodes != nullptr)
        for (uint32_t j = 0; j < fields.num_nodes; ++j)
            entry.nodes.push_back(describe_node(fields, tables, j));
    if (fields.noise_sources == nullptr) return;
    for (uint32_t k = 0; k < fields.num_noise_src; ++k) {
        const OsdiNoiseSource &source = fields.noise_sources[k];
        // When the descriptor has no type array, each source gets OSDI_NO_INDEX as its type.
        const uint32_t type =
            fields.noise_source_type != nullptr ? fields.noise_source_type[k] : OSDI_NO_INDEX;
        entry.noise_sources.push_back({text_of(source.name), source.nodes, type});
    }
}

}  // namespace kelmon
