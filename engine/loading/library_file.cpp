// The system loader maps a library's segments straight from the file: one that
// ends inside a segment (an interrupted copy) kills the process with SIGBUS on
// first touch, and a named pipe blocks it forever. Both are told apart here from
// the file's type and its ELF program headers, before anything is mapped.
#include "library_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "../text.h"

namespace kelmon {
namespace {

struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

const char *kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a file";
}

bool read_at(int fd, void *into, size_t bytes, uint64_t offset) {
    auto *out = static_cast<unsigned char *>(into);
    while (bytes > 0) {
        ssize_t got = ::pread(fd, out, bytes, static_cast<off_t>(offset));
        if (got <= 0) return false;
        out += got, bytes -= static_cast<size_t>(got), offset += static_cast<uint64_t>(got);
    }
    return true;
}

std::string not_a_shared_object(const char *why) {
    return concat("not an ELF shared object (", why, ")");
}

std::optional<std::string> header_problem(const Elf64_Ehdr &header, uint64_t size) {
    if (header.e_type == ET_EXEC) return not_a_shared_object("an executable");
    if (header.e_type == ET_REL) return not_a_shared_object("an object file not yet linked");
    if (header.e_type != ET_DYN) return not_a_shared_object("an ELF file of another type");
    uint64_t table_end = 0;
    if (__builtin_add_overflow(header.e_phoff, uint64_t{header.e_phnum} * header.e_phentsize,
                               &table_end))
        table_end = UINT64_MAX;
    if (table_end > size)
        return concat("the file ends at byte ", size, " inside its program headers, which need ",
                      table_end);
    return std::nullopt;
}

std::optional<std::string> segment_problem(int fd, const Elf64_Ehdr &header, uint64_t size) {
    if (header.e_phentsize != sizeof(Elf64_Phdr)) return std::nullopt;  // the loader says
    for (uint16_t k = 0; k < header.e_phnum; ++k) {
        Elf64_Phdr segment;
        if (!read_at(fd, &segment, sizeof segment, header.e_phoff + uint64_t{k} * sizeof segment))
            return std::nullopt;
        if (segment.p_type != PT_LOAD) continue;
        uint64_t end = 0;
        if (__builtin_add_overflow(segment.p_offset, segment.p_filesz, &end)) end = UINT64_MAX;
        if (end > size)
            return concat("the file ends at byte ", size, " inside a segment that needs ", end);
    }
    return std::nullopt;
}

std::optional<std::string> elf_problem(int fd, uint64_t size) {
    if (size == 0) return not_a_shared_object("the file is empty");
    unsigned char ident[EI_NIDENT] = {};
    bool whole_ident = read_at(fd, ident, size < EI_NIDENT ? size : EI_NIDENT, 0);
    if (!whole_ident || size < SELFMAG || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return not_a_shared_object("no ELF header");
    // Other classes and byte orders are the system loader's to refuse.
    if (size < EI_NIDENT || ident[EI_CLASS] != ELFCLASS64 || ident[EI_DATA] != ELFDATA2LSB)
        return std::nullopt;
    Elf64_Ehdr header;
    if (size < sizeof header || !read_at(fd, &header, sizeof header, 0))
        return concat("the file ends at byte ", size, " inside its ELF header, which needs ",
                      sizeof header);
    if (auto problem = header_problem(header, size)) return problem;
    return segment_problem(fd, header, size);
}

}  // namespace

std::string loader_path(const std::string &path) {
    return path.find('/') == std::string::npos ? "./" + path : path;
}

std::optional<std::string> library_file_problem(const std::string &file) {
    struct stat info;
    // What cannot be looked at (missing, no permission) the system loader reports.
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    if (!S_ISREG(info.st_mode)) return concat("not a regular file (", kind_of(info.st_mode), ")");
    // Non-blocking, so that a pipe put in the file's place since cannot hang the open.
    FileDescriptor opened{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (opened.fd < 0 || ::fstat(opened.fd, &info) != 0) return std::nullopt;
    if (!S_ISREG(info.st_mode)) return concat("not a regular file (", kind_of(info.st_mode), ")");
    return elf_problem(opened.fd, static_cast<uint64_t>(info.st_size));
}

}  // namespace kelmon
