/*
 * Finds the GNU build id of the loaded object whose code holds a given address, and folds it into
 * an engine identity digest. build_id_of_object_at walks the process's loaded objects with
 * dl_iterate_phdr. For each one, look_at checks whether a PT_LOAD segment holds the address; if
 * so, it scans the object's PT_NOTE segments with build_id_in until one yields an id.
 * engine_identity hashes the entry format, the hex build id and the settings text together.
 */
#include "opawasm/engine/engine_identity.h"

#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>

#include "common/lower_hex.h"
#include "opawasm/engine/compiled_entry.h"
#include "opawasm/engine/wasmtime_c_api.h"

namespace solvantrix::opawasm::engine {
namespace {

// Shared between build_id_of_object_at and look_at through dl_iterate_phdr's void pointer: the
// address goes in, the build id comes out.
struct Search {
  std::uintptr_t address;
  std::optional<std::string> build_id;
};

bool holds(const dl_phdr_info& object, std::uintptr_t address) {
  for (ElfW(Half) i = 0; i < object.dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = object.dlpi_phdr[i];
    const std::uintptr_t start = object.dlpi_addr + segment.p_vaddr;
    // Checking `address - start < p_memsz` after `address >= start` never forms start + p_memsz,
    // so it cannot overflow. With start 0x1000 and p_memsz 0x200, 0x11ff is held and 0x1200 is
    // not.
    if (segment.p_type == PT_LOAD && address >= start && address - start < segment.p_memsz) return true;
  }
  return false;
}

// Rounds up to a multiple of alignment: padded(5, 4) is 8, padded(8, 4) is 8.
std::size_t padded(std::size_t size, std::size_t alignment) { return (size + alignment - 1) / alignment * alignment; }

// The notes of a segment are aligned as the segment is (4 bytes, or 8 for
// the newer property notes).
std::optional<std::string> build_id_in(const char* notes, std::size_t size, std::size_t alignment) {
  while (size >= sizeof(ElfW(Nhdr))) {
    ElfW(Nhdr) header;
    std::memcpy(&header, notes, sizeof header);
    const std::size_t name_at = sizeof header;
    // A note is its header, then its name padded, then its descriptor padded. For a GNU build id
    // at alignment 4, the header is 12 bytes, the name of 4 ends at 16, and a 20-byte descriptor
    // puts the next note at 36.
    const std::size_t description_at = name_at + padded(header.n_namesz, alignment);
    const std::size_t next = description_at + padded(header.n_descsz, alignment);
    // Ends the scan at a note running past the segment, or one whose end is not past its header,
    // as when the padded sizes wrap round.
    if (description_at > size || next > size || next <= name_at) return std::nullopt;
    // A name size of 4 is "GNU" with its terminating NUL; an empty descriptor does not count as an
    // id.
    if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 && std::memcmp(notes + name_at, "GNU", 4) == 0 &&
        header.n_descsz > 0) {
      return std::string(notes + description_at, header.n_descsz);
    }
    notes += next;
    size -= next;
  }
  return std::nullopt;
}

int look_at(dl_phdr_info* object, std::size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  if (!holds(*object, search->address)) return 0;
  for (ElfW(Half) i = 0; i < object->dlpi_phnum && !search->build_id; ++i) {
    const ElfW(Phdr)& segment = object->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) continue;
    // Alignment is 8 only when the segment's p_align is exactly 8; any other value is read as 4.
    search->build_id = build_id_in(reinterpret_cast<const char*>(object->dlpi_addr + segment.p_vaddr),
                                   segment.p_memsz, segment.p_align == 8 ? 8 : 4);
  }
  // Returning 1 stops dl_iterate_phdr at the first object holding the address, whether or not it
  // had an id.
  return 1;
}

}  // namespace

std::optional<std::string> build_id_of_object_at(const void* address) {
  Search search{reinterpret_cast<std::uintptr_t>(address), std::nullopt};
  dl_iterate_phdr(look_at, &search);
  return search.build_id;
}

std::optional<Digest> engine_identity(std::string_view settings) {
  // The library is the object that holds the code of any of its functions.
  const std::optional<std::string> build_id =
      build_id_of_object_at(reinterpret_cast<const void*>(&wasmtime_module_new));
  if (!build_id) return std::nullopt;
  // The hashed text is "entry format N\nengine build <hex>\n<settings>"; a change to the format,
  // the build or any setting gives another digest.
  std::string text = "entry format " + std::to_string(kEntryFormat) + "\nengine build ";
  text += lower_hex(*build_id);
  text += "\n";
  text += settings;
  return sha256(text);
}

}  // namespace solvantrix::opawasm::engine
